// One mfw run as a child process: `mfw /q /p [/b=N]` with MFW_DEVICE set to its device, its
// progress on a pipe (MFW_PROGRESS_FD) and its standard output and error on another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace station {

struct RunSetup {
  std::string mfw;     // the program's path
  std::string rate;    // "" or the /b= value
  std::string report;  // "" or the record file for MFW_REPORT
};

// What the progress pipe said, line by line (contract: "phase NAME", "percent P", "end CODE").
struct Progress {
  enum Kind { NONE, PHASE, PERCENT, END } kind = NONE;
  std::string phase;
  int number = 0;
};
Progress parse_progress_line(const std::string& line);

class Run {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the child at once; false with `problem` set when it could not be started.
  bool start(const RunSetup& setup, const std::string& device, std::string& problem);
  ~Run();

  pid_t pid() const { return pid_; }
  int output_fd() const { return output_fd_; }
  int progress_fd() const { return progress_fd_; }

  // Reads what a pipe offers now: complete lines go to `lines`. False once the pipe has ended.
  bool read_output(std::vector<std::string>& lines) { return read_lines(output_fd_, output_buffer_, lines); }
  bool read_progress(std::vector<std::string>& lines) {
    return read_lines(progress_fd_, progress_buffer_, lines);
  }

  Clock::time_point started() const { return started_; }

 private:
  static bool read_lines(int& fd, std::string& buffer, std::vector<std::string>& lines);

  pid_t pid_ = -1;
  int output_fd_ = -1, progress_fd_ = -1;
  std::string output_buffer_, progress_buffer_;
  Clock::time_point started_;
};

}  // namespace station
