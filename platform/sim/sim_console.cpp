// The simulated machine's console: standard output captured, and an 80 x 25 text screen.
#include "platform/sim/sim_console.h"

#include <algorithm>

namespace sim {

std::string Screen::row_text(uint8_t r) const {
  std::string text;
  if (r < 1 || r > SCREEN_ROWS) return text;
  for (const Cell& cell : cells[r - 1]) text.push_back(static_cast<char>(cell.character));
  return text;
}

void SimConsole::write(const uint8_t* bytes, size_t count, platform::Origin) {
  out.append(reinterpret_cast<const char*>(bytes), count);
}

void SimConsole::write_direct(uint8_t byte) { out.push_back(static_cast<char>(byte)); }

namespace {
// One character into the cell at the cursor, cursor one place on: past the last column to the next
// row, past the last row the screen scrolls up a line.
void put_on_screen(Screen& screen, uint8_t c) {
  screen.cells[screen.row - 1][screen.column - 1] = Screen::Cell{c, screen.attribute};
  if (++screen.column <= SCREEN_COLUMNS) return;
  screen.column = 1;
  if (++screen.row <= SCREEN_ROWS) return;
  screen.row = SCREEN_ROWS;
  for (int r = 1; r < SCREEN_ROWS; ++r) {
    std::copy(std::begin(screen.cells[r]), std::end(screen.cells[r]), std::begin(screen.cells[r - 1]));
  }
  for (Screen::Cell& cell : screen.cells[SCREEN_ROWS - 1]) cell = Screen::Cell{' ', screen.attribute};
}
}  // namespace

void SimConsole::echo(uint8_t c) {
  screen.echoed.push_back(static_cast<char>(c));
  put_on_screen(screen, c);
}

void SimConsole::set_background(uint8_t colour) {
  screen.attribute = with_background(screen.attribute, colour);
}

void SimConsole::set_attribute(uint8_t attribute) { screen.attribute = attribute; }

void SimConsole::clear() {
  for (auto& row : screen.cells) {
    for (Screen::Cell& cell : row) cell = Screen::Cell{' ', screen.attribute};
  }
  screen.column = 1;
  screen.row = 1;
}

void SimConsole::position(uint8_t column, uint8_t row) {
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  screen.column = column;
  screen.row = row;
}

void SimConsole::write_at_cursor(const char* text) {
  for (; *text; ++text) put_on_screen(screen, static_cast<uint8_t>(*text));
}

// Setting the video mode again clears the screen and resets attribute and cursor.
void SimConsole::restore_mode() {
  ++screen.text_mode_restores;
  screen.attribute = START_ATTRIBUTE;
  screen.cursor_shape = CURSOR_NORMAL;
  clear();
}

void SimConsole::cursor_shape(uint8_t shape) { screen.cursor_shape = shape; }

}  // namespace sim
