// The run's record and progress lines on Linux: where they go, and what is told when they cannot.
#include <cctype>

#include "platform/posix/console.h"
#include "platform/linux/host_machine.h"
#include "platform/realtime/run_sentences.h"
#include "platform/shown_name.h"

namespace host {

namespace {

void tell(int error_fd, const realtime::RunReason& reason) {
  const std::string line = realtime::run_sentence(reason);
  write_all(error_fd, line.data(), line.size());
}

// A descriptor number, as a shell writes one; -1 for anything else.
int descriptor_number(const std::string& text) {
  if (text.empty() || text.size() > 9) return -1;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  }
  return std::stoi(text);
}

}  // namespace

RecordHolder::RecordHolder(const RecordSetup& setup, int error_fd) : record(setup.facts) {
  const std::string& report = setup.report;
  const std::string& progress_fd = setup.progress_fd;
  if (!report.empty()) {
    const std::string shown = platform::shown_name(report);
    const std::string problem = record.start_report(report);
    if (problem.empty()) {
      on = true;
      record.on_failure([error_fd, shown](const std::string& reason) {
        tell(error_fd, {realtime::RunCause::report_failed, shown, reason});
      });
    } else {
      tell(error_fd, {realtime::RunCause::report_refused, shown, problem});
    }
  }
  if (!progress_fd.empty()) {
    const int fd = descriptor_number(progress_fd);
    const std::string problem = fd < 0 ? "not a descriptor number" : record.start_progress(fd);
    if (problem.empty()) {
      on = true;
    } else {
      tell(error_fd, {realtime::RunCause::progress_refused, platform::shown_name(progress_fd), problem});
    }
  }
}

}  // namespace host
