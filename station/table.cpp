#include "station/table.h"

#include <algorithm>
#include <cstdio>

namespace station {

namespace {

constexpr size_t GAP = 2;
constexpr size_t PERCENT_WIDTH = 4;  // "100%"
constexpr size_t ELAPSED_WIDTH = 7;  // "1:02:03"
constexpr size_t BAR_MIN = 6, BAR_MAX = 30;
constexpr size_t NAME_MIN = 8, NAME_MAX = 32;
constexpr size_t PHASE_MIN = 8, PHASE_MAX = 24;  // "handshake for the loader"

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `text` padded with blanks, or cut, to exactly `width` columns.
std::string cell(std::string_view text, size_t width, bool utf8) {
  std::string out = keep_end(text, width, utf8);
  out.append(width - columns_of(out), ' ');
  return out;
}

// Cuts a finished line to `width` columns (a last guard; the layout already fits).
std::string cut(const std::string& line, size_t width) {
  std::string out;
  size_t columns = 0;
  for (char c : line) {
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (!continuation && ++columns > width) break;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string short_name(std::string_view device) {
  std::string_view name = device;
  if (const size_t slash = name.find_last_of('/');
      slash != std::string_view::npos && slash + 1 < name.size()) {
    name = name.substr(slash + 1);
  }
  // by-id links: "usb-" and a lone adapter's "-if00-port0" are on every one of them.
  if (starts_with(device, "/dev/serial/by-id/")) {
    if (starts_with(name, "usb-")) name.remove_prefix(4);
    constexpr std::string_view single_port = "-if00-port0";
    if (name.size() > single_port.size() && name.substr(name.size() - single_port.size()) == single_port) {
      name.remove_suffix(single_port.size());
    }
  } else if (starts_with(device, "/dev/pts/")) {
    return printable(device.substr(5));  // "pts/3": a bare number says nothing
  }
  return printable(name);
}

size_t columns_of(std::string_view text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string keep_end(std::string_view text, size_t width, bool utf8) {
  if (columns_of(text) <= width) return std::string(text);
  if (width == 0) return "";
  // Drop whole characters from the front until width - 1 columns are left for the mark.
  size_t from = 0, columns = columns_of(text);
  while (columns > width - 1) {
    ++from;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    --columns;
  }
  return std::string(utf8 ? "\u2026" : "~") + std::string(text.substr(from));
}

std::string bar(int percent, size_t width, bool utf8) {
  if (percent < 0) return std::string(width, ' ');
  const size_t filled = std::min<size_t>(width, static_cast<size_t>(percent) * width / 100);
  std::string out;
  for (size_t i = 0; i < width; ++i) out += i < filled ? (utf8 ? "\u2588" : "#") : (utf8 ? "\u2591" : ".");
  return out;
}

std::string elapsed_text(double seconds) {
  const long total = seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::vector<std::string> render_table(const std::vector<Row>& rows, size_t columns, bool utf8) {
  const size_t usable = columns > 1 ? columns - 1 : 1;
  size_t name_width = 6, phase_width = 5, result_width = 6;  // the headings' own widths
  for (const Row& row : rows) {
    name_width = std::max(name_width, columns_of(short_name(row.device)));
    phase_width = std::max(phase_width, columns_of(row.phase));
    result_width = std::max(result_width, columns_of(row.state));
  }
  name_width = std::min(name_width, NAME_MAX);
  phase_width = std::min(phase_width, PHASE_MAX);

  // What the bar gets is what is left; without room for a useful bar there is none, and then the
  // phase and the name give way, in that order.
  auto fixed = [&] {
    return name_width + phase_width + PERCENT_WIDTH + ELAPSED_WIDTH + result_width + 4 * GAP;
  };
  size_t bar_width = 0;
  if (usable >= fixed() + GAP + BAR_MIN) bar_width = std::min(BAR_MAX, usable - fixed() - GAP);
  while (bar_width == 0 && fixed() > usable && phase_width > PHASE_MIN) --phase_width;
  while (bar_width == 0 && fixed() > usable && name_width > NAME_MIN) --name_width;

  auto line = [&](std::string_view name, std::string_view phase, std::string_view percent,
                  std::string_view graph, std::string_view elapsed, std::string_view result) {
    // Appended piece by piece: GCC 12 at -O3 takes `" " + std::string(...)` for an overlapping copy.
    std::string out = cell(name, name_width, utf8);
    out.append("  ").append(cell(phase, phase_width, utf8)).append("  ");
    out.append(PERCENT_WIDTH - std::min(PERCENT_WIDTH, percent.size()), ' ').append(percent);
    if (bar_width > 0)
      out.append(" ").append(graph).append(" ");
    else
      out.append("  ");
    out.append(ELAPSED_WIDTH - std::min(ELAPSED_WIDTH, elapsed.size()), ' ').append(elapsed);
    out.append("  ").append(result);
    return cut(out, usable);
  };
  std::vector<std::string> lines;
  lines.push_back(line("DEVICE", "PHASE", "", std::string(bar_width, ' '), "TIME", "RESULT"));
  for (const Row& row : rows) {
    const std::string percent = row.percent < 0 ? "" : std::to_string(row.percent) + "%";
    const std::string elapsed = row.state == "waiting" ? "" : elapsed_text(row.seconds);
    lines.push_back(line(short_name(row.device), row.phase, percent, bar(row.percent, bar_width, utf8),
                         elapsed, row.state));
  }
  return lines;
}

}  // namespace station
