// The station's view of its runs: the live table on a terminal and the plain lines elsewhere. Pure
// text, no processes: the rendering is tested on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// One device's run as the table shows it.
struct Row {
  std::string device;  // as given (a path)
  std::string phase;   // the last phase mfw named; empty before the first
  int percent = -1;    // the code transfer's progress; -1 before the first
  double seconds = 0;  // since the run started
  std::string state;   // "waiting", "running", or the result word once it ended
};

// The device's name with control characters shown as \xNN, so no name can move the cursor.
std::string printable(std::string_view text);

// The part of a device path that tells adapters apart: "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"
// is "FTDI_FT232R_A1", "/dev/ttyUSB0" is "ttyUSB0", "/tmp/bench/modem-3" is "modem-3".
std::string short_name(std::string_view device);

// Columns a text takes on the terminal (UTF-8: one per character).
size_t columns_of(std::string_view text);

// `text` cut to `width` columns keeping its end (where serial numbers are), marked with an ellipsis.
std::string keep_end(std::string_view text, size_t width, bool utf8);

// A bar of `width` columns, `percent` of it filled; blank when percent is below 0.
std::string bar(int percent, size_t width, bool utf8);

// "m:ss", or "h:mm:ss" from an hour on.
std::string elapsed_text(double seconds);

// The table's lines (a heading, then one per row), none wider than columns - 1, so the terminal
// never wraps one.
std::vector<std::string> render_table(const std::vector<Row>& rows, size_t columns, bool utf8);

}  // namespace station
