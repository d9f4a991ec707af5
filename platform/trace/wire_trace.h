// A log of the serial line for support cases (MFW_TRACE=file for mfw, --trace FILE for modemsim):
// a heading, then every byte each way with the time it crossed, bit rate changes, modem-line
// changes and the program's phases, one event a line, the time in seconds since the trace began;
// last, how the run ended:
//
//   # mfw trace
//   # program: mfw 1.70, commit 3f2c1a9e5b7d
//   # firmware: the maker's firmware, code CRC-16 0x1D0F
//   # command line: mfw /b=115200 /p
//   # started: 2026-12-17 12:50:01.123456 UTC
//          0.658213 line /dev/pts/3 opened (pseudo-terminal /dev/pts/3, line kind pty): DTR RTS up
//          0.658230 rate 57600 bit/s
//          0.702100 phase handshake
//          0.702114 > AA 55 AA 55 A5 5A A5 5A C3 3C
//          0.705301 < A1
//         31.020410 end exit 0: Modem reports successful download!
//
// ">" is what this side sent, "<" what it received; heading lines begin with "#". Off unless
// opened; nothing else changes. The lines are written by a thread of their own (trace_writer.h), so
// the line is never held back by the trace: a write that fails (a full disk, a file size limit), or
// a file that cannot take the lines as fast as they come (a FIFO whose reader stops, a stuck
// mount), is told once through the failure report and the trace stops there; the run goes on
// without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/trace/trace_writer.h"

namespace wire {

class WireTrace {
 public:
  using Stop = TraceWriter::Stop;
  // How long the lines still queued get at the end of a run, and when the run ends in a hurry.
  static constexpr std::chrono::milliseconds CLOSE_LIMIT{2000};
  static constexpr std::chrono::milliseconds HURRIED_CLOSE_LIMIT{500};

  WireTrace() = default;
  ~WireTrace() { close(); }
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // Opens `path` as private_file.h says (a regular file of ours emptied, /dev/null, or a FIFO of
  // ours; never a link, a device or somebody else's). Empty when the trace is on, otherwise why it
  // is not; the trace stays off then.
  std::string open(const std::string& path);
  bool is_open() const { return writer_.running(); }
  // What is queued gets `limit` to be written; a stop is told then, if not before.
  void close(std::chrono::milliseconds limit = CLOSE_LIMIT);

  // Told, once, why the trace stopped: Stop::failed with the system's words, or Stop::fell_behind.
  void on_failure(std::function<void(Stop why, const std::string& reason)> report) {
    report_ = std::move(report);
  }

  // A run's trace: opened (as open()), then its heading: "# mfw trace", a line for each of
  // `heading`, and the wall-clock start. Empty, or why there is no trace.
  std::string start(const std::string& path, const std::vector<std::string>& heading);
  // The device the line goes to, where its link leads, and how the line is fed.
  void device_opened(const std::string& path, bool pseudo_terminal, const char* line_kind);
  void phase(const char* name) { note(std::string("phase ") + name); }
  void ended(int exit_code, const std::string& how);  // the run's last line

  void heading(const std::string& text);  // "# text"
  void started();                         // "# started: " the wall clock in UTC
  void sent(const uint8_t* bytes, size_t count) { data('>', bytes, count); }
  void received(const uint8_t* bytes, size_t count) { data('<', bytes, count); }
  void rate(uint32_t bits_per_second);  // told when it differs from the last
  void note(const std::string& text);   // a line of its own: the device, its modem lines, a phase, the end

 private:
  std::string stamp() const;
  void data(char direction, const uint8_t* bytes, size_t count);
  void put(const std::string& text);  // one event's lines, handed over whole
  void tell(Stop why, const std::string& reason);

  TraceWriter writer_;
  uint64_t start_ = 0;
  uint32_t rate_ = 0;  // the last rate told
  std::function<void(Stop, const std::string&)> report_;
};

}  // namespace wire
