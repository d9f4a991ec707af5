/*
 * Tests the credits page that a switch starting with /orv opens on a simulated machine. run_option
 * types a key two seconds in, takes the screen at one second while the page waits for it, then
 * runs the clock on to three seconds and takes the screen again. The tests check each line's place
 * and colour, that every other cell is blank on black, and that a key or the end of input restores
 * text mode on a clear screen with the cursor home. Only the switch's first three letters decide
 * whether the page is shown, in any case.
 */
#include "control/credits.h"

#include <gtest/gtest.h>

#include <string>

#include "control/options.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"

namespace {

using sim::NS_PER_SECOND;

constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;  // the Screen model's colours at start

struct Shown {
  StatusCode result;
  sim::Screen page;   // the screen while the page waits for its key
  sim::Screen after;  // once the function has returned
  bool key_left;      // the typed key still waits
  std::string out;
};

// Runs the option with a key typed two seconds in, looking at the screen a second before.
Shown run_option(const char* argument, bool end_of_input = false) {
  sim::SimMachine machine;
  Shown shown{};
  // Taken at one second, before the key arrives at two, so this snapshot shows the page still
  // waiting.
  machine.schedule(NS_PER_SECOND, [&] { shown.page = machine.screen(); });
  if (end_of_input) {
    machine.close_input();
  } else {
    machine.type_keys_at(2 * NS_PER_SECOND, "k");
  }
  machine.run([&] {
    shown.result = parse_option(argument);
    return 0;
  });
  // Runs the clock a second past the key so the return and the restore are complete before the
  // second snapshot.
  machine.run_until(3 * NS_PER_SECOND);
  shown.after = machine.screen();
  // Checked after the run: the key is left only if nothing read it, which shows that a switch gave
  // no page.
  shown.key_left = key_available();
  shown.out = machine.out();
  return shown;
}

bool blank_in_normal_colours(const sim::Screen& screen) {
  for (const auto& row : screen.cells) {
    for (const auto& cell : row) {
      if (cell.character != ' ' || cell.attribute != NORMAL_ATTRIBUTE) return false;
    }
  }
  return true;
}

// The text of a row from a column on, without its trailing blanks.
std::string text_at(const sim::Screen& screen, int row, int column) {
  // Rows and columns are counted from 1, hence the minus one. On an all-blank tail
  // find_last_not_of gives npos, and npos plus one wraps to 0, so the result is empty.
  std::string text = screen.row_text(static_cast<uint8_t>(row)).substr(column - 1);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

struct PageLine {
  int row, column;
  uint8_t attribute;
  std::string text;  // empty: ours to word, so only its place is checked
};

TEST(CreditsPage, LinesInTheirPlacesAndColours) {
  const Shown shown = run_option("/orv");
  const sim::Screen& page = shown.page;
  const PageLine lines[] = {{1, 20, 0x5B, "Orvandel Modem Software Downloader"},
                            {2, 33, 0x4F, " Version 1.70 "},
                            {4, 8, 0x0F, MAKER_COPYRIGHT},
                            {7, 8, 0x0E, ""},
                            {9, 8, 0x02, ""},
                            {11, 8, 0x0C, ""},
                            {13, 8, 0x0F, ""},
                            {25, 2, 0x0F, "Hit any key..."}};
  // Marks each cell a checked line covers, so the second pass can require all other cells to be
  // blank.
  bool written[25][80] = {};
  for (const PageLine& line : lines) {
    std::string text = line.text;
    if (text.empty()) {
      text = text_at(page, line.row, line.column);
      EXPECT_FALSE(text.empty()) << "row " << line.row;
      // The lines with free wording must still put their colon at the same place, so their values
      // line up.
      EXPECT_EQ(text.find(':'), 55u) << "row " << line.row;  // screen column 63
    }
    EXPECT_EQ(page.row_text(static_cast<uint8_t>(line.row)).substr(line.column - 1, text.size()), text);
    for (size_t i = 0; i < text.size(); ++i) {
      const int column = line.column + static_cast<int>(i);
      written[line.row - 1][column - 1] = true;
      EXPECT_EQ(page.cells[line.row - 1][column - 1].attribute, line.attribute)
          << "row " << line.row << ", column " << column;
    }
  }
  // Everything else is blank on black.
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 80; ++column) {
      if (written[row][column]) continue;
      EXPECT_EQ(page.cells[row][column].character, ' ') << "row " << row + 1 << ", column " << column + 1;
      // Masking with 0x70 tests only the background bits, so blank cells may have any foreground
      // colour.
      EXPECT_EQ(page.cells[row][column].attribute & 0x70, 0)
          << "row " << row + 1 << ", column " << column + 1;
    }
  }
  EXPECT_EQ(shown.out, "");  // drawn on the screen, not through standard output
}

TEST(CreditsPage, KeyPressRestoresTheTextModeOnACleanScreen) {
  const Shown shown = run_option("/ORV");
  EXPECT_EQ(shown.result, ST_DONE);
  EXPECT_FALSE(shown.key_left);
  // A single restore, after which the colours and the cursor match the starting state.
  EXPECT_EQ(shown.after.text_mode_restores, 1);
  EXPECT_TRUE(blank_in_normal_colours(shown.after));
  EXPECT_EQ(shown.after.attribute, NORMAL_ATTRIBUTE);
  EXPECT_EQ(shown.after.column, 1);
  EXPECT_EQ(shown.after.row, 1);
}

TEST(CreditsPage, EndOfInputCountsAsTheKeyPress) {
  const Shown shown = run_option("/orv", true);
  EXPECT_EQ(shown.result, ST_DONE);
  EXPECT_EQ(shown.after.text_mode_restores, 1);
  EXPECT_TRUE(blank_in_normal_colours(shown.after));
}

TEST(CreditsSwitch, OnlyTheFirstThreeLettersCount) {
  struct Case {
    const char* argument;
    bool shown;
  };
  const Case cases[] = {{"/orv", true}, {"/Orv", true},  {"/ORVX", true}, {"/O", false},
                        {"/OR", false}, {"/OXY", false}, {"/ORW", false}};
  for (const Case& c : cases) {
    const Shown shown = run_option(c.argument);
    EXPECT_EQ(shown.result, ST_DONE) << c.argument;
    // Row 1 holds the title when the page is drawn, so a non-blank row 1 stands for the page
    // having been shown.
    EXPECT_EQ(shown.page.row_text(1) != std::string(80, ' '), c.shown) << c.argument;
    EXPECT_EQ(shown.after.text_mode_restores, c.shown ? 1 : 0) << c.argument;
    EXPECT_EQ(shown.key_left, !c.shown) << c.argument;  // no page, no key taken
    EXPECT_EQ(shown.out, "") << c.argument;
  }
}

}  // namespace
