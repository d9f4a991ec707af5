/*
 * Turns the line's events into text lines and hands each event's lines to a TraceWriter, which
 * writes them on a thread of its own. open() takes a private file, emptied if it exists, and
 * starts the writer. Every other call first checks is_open(), so with the trace off they do
 * nothing. Each line carries the seconds and microseconds since open(), taken from the steady
 * clock. The first time the writer refuses text, put() finishes it at once and tells the failure
 * report, so is_open() turns false and the trace stays off from then on.
 */
#include "platform/trace/wire_trace.h"

#ifndef _WIN32
#include <time.h>
#endif

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/trace/private_file.h"

namespace wire {

namespace {

constexpr size_t BYTES_A_LINE = 16;

uint64_t now_ns() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

std::string WireTrace::open(const std::string& path) {
  // A trace opened before gets no time to write what it still holds; a stop of its own is still
  // told through close().
  close(std::chrono::milliseconds(0));
  const PrivateFile file = open_private_file(path, Existing::emptied);
  if (file.fd < 0) return file.problem;
  writer_.start(file.fd);
  start_ = now_ns();
  // Reset so that the first rate() of this trace writes a line, unless that rate is 0.
  rate_ = 0;
  return "";
}

std::string WireTrace::start(const std::string& path, const std::vector<std::string>& heading_lines) {
  const std::string problem = open(path);
  if (!problem.empty()) return problem;
  heading("mfw trace");
  for (const std::string& line : heading_lines) heading(line);
  started();
  return "";
}

void WireTrace::device_opened(const std::string& path, bool pseudo_terminal, const char* line_kind) {
#ifdef _WIN32
  const std::string real = path;
#else
  char resolved[PATH_MAX];
  // The device a link leads to; when realpath fails, the path as given is shown twice.
  const std::string real = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
#endif
  note("line " + path + " opened (" + (pseudo_terminal ? "pseudo-terminal " : "device ") + real +
       ", line kind " + line_kind + "): DTR RTS up");
}

void WireTrace::ended(int exit_code, const std::string& how) {
  note("end exit " + std::to_string(exit_code) + (how.empty() ? "" : ": " + how));
}

void WireTrace::close(std::chrono::milliseconds limit) {
  if (!writer_.running()) return;
  std::string reason;
  const bool stopped_before = writer_.stopped(nullptr) != Stop::none;
  // finish() waits at most `limit`; a writer still busy then counts as fallen behind.
  const Stop why = writer_.finish(limit, &reason);
  if (!stopped_before && why != Stop::none) tell(why, reason);
}

// The first time the writer takes nothing more: told once, and the trace is off from then on.
void WireTrace::put(const std::string& text) {
  if (!writer_.running() || writer_.put(text)) return;
  std::string reason;
  const Stop why = writer_.stopped(&reason);
  // Letting the writer go makes running() false, which is what keeps the report to one telling.
  writer_.finish(std::chrono::milliseconds(0));
  tell(why, reason);
}

void WireTrace::tell(Stop why, const std::string& reason) {
  if (report_) report_(why, reason);
}

std::string WireTrace::stamp() const {
  // For example, 658213456 ns gives "      0.658213 ": whole seconds right-aligned in seven
  // places, then the microseconds.
  const uint64_t elapsed = now_ns() - start_;
  char text[32];
  std::snprintf(text, sizeof text, "%7llu.%06llu ", static_cast<unsigned long long>(elapsed / 1000000000u),
                static_cast<unsigned long long>(elapsed % 1000000000u / 1000u));
  return text;
}

void WireTrace::heading(const std::string& text) {
  if (is_open()) put("# " + text + "\n");
}

void WireTrace::started() {
  if (!is_open()) return;
  tm utc{};
#ifdef _WIN32
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  gmtime_s(&utc, &seconds);
  const long fraction = static_cast<long>(micros % 1000000);
#else
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  gmtime_r(&wall.tv_sec, &utc);
  const long fraction = wall.tv_nsec / 1000;
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  char line[80];
  std::snprintf(line, sizeof line, "# started: %s.%06ld UTC\n", date, fraction);
  put(line);
}

void WireTrace::rate(uint32_t bits_per_second) {
  // Equal rates write no line.
  if (!is_open() || bits_per_second == rate_) return;
  rate_ = bits_per_second;
  put(stamp() + "rate " + std::to_string(bits_per_second) + " bit/s\n");
}

void WireTrace::note(const std::string& text) {
  if (is_open()) put(stamp() + text + "\n");
}

void WireTrace::data(char direction, const uint8_t* bytes, size_t count) {
  if (!is_open()) return;
  static const char HEX[] = "0123456789ABCDEF";
  const std::string time = stamp();
  std::string lines;
  // Each line holds the stamp, the direction sign and a newline, and each byte adds three
  // characters; 20 bytes make two lines with the same stamp, one of 16 bytes and one of 4.
  lines.reserve((count / BYTES_A_LINE + 1) * (time.size() + 2) + count * 3);
  for (size_t at = 0; at < count; at += BYTES_A_LINE) {
    lines += time;
    lines += direction;
    for (size_t i = at; i < count && i < at + BYTES_A_LINE; ++i) {
      lines += ' ';
      lines += HEX[bytes[i] >> 4];
      lines += HEX[bytes[i] & 15];
    }
    lines += '\n';
  }
  // All lines go in one put(), so the writer takes the event whole or refuses it whole.
  put(lines);
}

}  // namespace wire
