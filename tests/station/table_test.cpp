// The station's table and words, without processes.
#include <gtest/gtest.h>

#include "station/results.h"
#include "station/table.h"

namespace station {
namespace {

TEST(StationNames, ShortNamesKeepWhatTellsAdaptersApart) {
  const struct {
    const char* device;
    const char* shown;
  } cases[] = {
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "FTDI_FT232R_USB_UART_A1B2C3"},
      {"/dev/serial/by-id/usb-FTDI_Quad_RS232-HS-if02-port0", "FTDI_Quad_RS232-HS-if02-port0"},
      {"/dev/ttyUSB0", "ttyUSB0"},
      {"/dev/pts/7", "pts/7"},
      {"/tmp/bench/modem-3", "modem-3"},
      {"modem-3", "modem-3"},
      {"/tmp/bench/evil\x1b[2Jname", "evil\\x1B[2Jname"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_name(c.device), c.shown) << c.device;
}

TEST(StationNames, CutNamesKeepTheirEnd) {
  EXPECT_EQ(keep_end("FTDI_FT232R_A1B2C3", 18, true), "FTDI_FT232R_A1B2C3");
  EXPECT_EQ(keep_end("FTDI_FT232R_A1B2C3", 8, true), "\u2026_A1B2C3");
  EXPECT_EQ(keep_end("FTDI_FT232R_A1B2C3", 8, false), "~_A1B2C3");
  EXPECT_EQ(keep_end("\u2588\u2588\u2588abc", 4, false), "~abc");  // whole characters go, never half of one
}

TEST(StationTable, BarFillsItsShareOfTheWidth) {
  const struct {
    int percent;
    size_t width;
    bool utf8;
    const char* drawn;
  } cases[] = {
      {-1, 4, false, "    "}, {0, 4, false, "...."},   {49, 4, false, "#..."},
      {50, 4, false, "##.."}, {100, 4, false, "####"}, {50, 2, true, "\u2588\u2591"},
  };
  for (const auto& c : cases) EXPECT_EQ(bar(c.percent, c.width, c.utf8), c.drawn) << c.percent;
}

TEST(StationTable, ElapsedTime) {
  EXPECT_EQ(elapsed_text(0), "0:00");
  EXPECT_EQ(elapsed_text(59.9), "0:59");
  EXPECT_EQ(elapsed_text(61), "1:01");
  EXPECT_EQ(elapsed_text(3725), "1:02:05");
}

std::vector<Row> bench() {
  return {
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "erase", 37, 12.4, "running"},
      {"/dev/ttyUSB1", "handshake for the loader", -1, 0.5, "running"},
      {"/dev/ttyUSB2", "", -1, 0, "waiting"},
      {"/dev/ttyUSB3", "verdict on the code", 100, 65, "bad-crc"},
  };
}

TEST(StationTable, WideTerminalShowsEveryColumn) {
  const std::vector<std::string> lines = render_table(bench(), 120, false);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("DEVICE", 0), 0u);
  EXPECT_NE(lines[1].find("FTDI_FT232R_USB_UART_A1B2C3  erase"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" 37% " + std::string(11, '#') + std::string(19, '.') + " "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("0:12  running"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("handshake for the loader"), std::string::npos);
  EXPECT_NE(lines[4].find("100% " + std::string(30, '#') + "    1:05  bad-crc"), std::string::npos)
      << lines[4];
  // A waiting run has no time yet.
  EXPECT_EQ(lines[3].find(':'), std::string::npos) << lines[3];
}

TEST(StationTable, EveryLineFitsTheTerminal) {
  for (size_t columns : {200u, 120u, 80u, 60u, 40u, 20u}) {
    for (bool utf8 : {false, true}) {
      for (const std::string& line : render_table(bench(), columns, utf8)) {
        EXPECT_LT(columns_of(line), columns) << columns << ": " << line;
      }
    }
  }
}

TEST(StationTable, NarrowTerminalDropsTheBarBeforeTheWords) {
  const std::vector<std::string> lines = render_table(bench(), 80, false);
  EXPECT_EQ(lines[1].find("###"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("37%"), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find("bad-crc"), std::string::npos) << lines[4];
  // The name gives way at its front: the serial number stays.
  EXPECT_NE(lines[1].find("A1B2C3"), std::string::npos) << lines[1];
}

TEST(StationResults, WordsForExitCodes) {
  const struct {
    int code;
    const char* word;
  } cases[] = {
      {0, "ok"},       {13, "not-responding"}, {15, "handshake"}, {16, "platform"},     {18, "country"},
      {25, "bad-crc"}, {7, "bad-option"},      {143, "SIGTERM"},  {127, "not-started"}, {99, "exit-99"}};
  for (const auto& c : cases) EXPECT_EQ(result_word(c.code), c.word) << c.code;
}

TEST(StationResults, SummaryCountsByResult) {
  Tally tally;
  for (const char* r : {"ok", "platform", "ok", "bad-crc", "ok", "platform"}) tally.add(r);
  EXPECT_EQ(tally.summary(0), "6 runs: 3 succeeded, 3 failed (bad-crc 1, platform 2)");
  Tally clean;
  clean.add("ok");
  EXPECT_EQ(clean.summary(2), "1 run: 1 succeeded, 0 failed; 2 not started");
}

}  // namespace
}  // namespace station
