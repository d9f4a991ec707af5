// A log of the serial line for support cases (MFW_TRACE=file for mfw, --trace FILE for modemsim):
// every byte each way with the time it crossed, bit rate changes and modem-line changes, one event a
// line, the time in seconds since the trace began:
//
//      0.658213 line /dev/pts/3: DTR RTS up
//      0.658230 rate 57600 bit/s
//      0.702114 > AA 55 AA 55 A5 5A A5 5A C3 3C
//      0.705301 < A1
//
// ">" is what this side sent, "<" what it received. Off unless opened; nothing else changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace wire {

class WireTrace {
 public:
  WireTrace() = default;
  ~WireTrace() { close(); }
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // False, with errno's reason, when the file cannot be written; the trace stays off then.
  bool open(const std::string& path);
  bool is_open() const { return file_ != nullptr; }
  void close();

  void sent(const uint8_t* bytes, size_t count) { data('>', bytes, count); }
  void received(const uint8_t* bytes, size_t count) { data('<', bytes, count); }
  void rate(uint32_t bits_per_second);  // told when it differs from the last
  void note(const std::string& text);   // a line of its own: the device, its modem lines, its end

 private:
  void stamp();
  void data(char direction, const uint8_t* bytes, size_t count);

  std::FILE* file_ = nullptr;
  uint64_t start_ = 0;
  uint32_t rate_ = 0;  // the last rate told
};

}  // namespace wire
