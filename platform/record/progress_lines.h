// Progress for programs (MFW_PROGRESS_FD=N): one short ASCII line per change, for a program that
// follows the run without reading the screen:
//
//   phase erase          the phase as the trace names it
//   percent 42           the code transfer's progress, 0 to 100, when it changes
//   end 0                the run's exit code, last
//
// A line is written whole or not at all, and never waits: when the reader has left no room, the
// line is lost. The descriptor is the caller's: it is never closed here.
#pragma once

#include <string>

namespace record {

class ProgressLines {
 public:
  // Takes descriptor `fd` when it is open for writing; otherwise says why not (and stays off).
  std::string start(int fd);
  bool is_on() const { return fd_ >= 0; }

  void phase(const std::string& name) { line("phase " + name); }
  void percent(int value) { line("percent " + std::to_string(value)); }
  void end(int exit_code) { line("end " + std::to_string(exit_code)); }

  // For tests: the lines lost to a reader that left no room.
  unsigned long lost() const { return lost_; }

 private:
  void line(const std::string& text);

  int fd_ = -1;
  unsigned long lost_ = 0;
};

}  // namespace record
