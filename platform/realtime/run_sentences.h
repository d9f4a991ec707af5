// The lines on standard error about the run itself rather than its device (line_sentences.h): what a
// set-up step or a back end found, given as a cause with what it is about and the system's own
// words, and said here in the same words on every back end. Each line ends with its line end.
#pragma once

#include <cstdint>
#include <string>

namespace realtime {

enum class RunCause : uint8_t {
  start_failed,         // subject: the system call; words: its error
  question_elsewhere,   // the question went to standard output, which is not the keyboard's terminal
  dash_option,          // subject: a Unix-style option, as shown
  device_argument,      // subject: the device to show in the example
  unknown_line_kind,    // subject: MFW_LINE_KIND's value, as shown
  sudo_without_device,  // subject: the command to type instead
  report_refused,       // subject: the report's file; words: why it cannot be written
  report_failed,        // subject: the report's file; words: why a record was not written
  progress_refused,     // subject: MFW_PROGRESS_FD's value; words: why it cannot be used
};

struct RunReason {
  RunCause cause;
  std::string subject;  // what the line is about, as it may be shown on a terminal
  std::string words;    // the system's own words, where the cause has them
};

std::string run_sentence(const RunReason& reason);

}  // namespace realtime
