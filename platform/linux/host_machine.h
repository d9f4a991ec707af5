// The host machine: the real-time machine (platform/realtime) over its Linux ends, with a terminal
// device as its serial line and the terminal as console and keyboard.
#pragma once

#include <string>

#include "platform/linux/linux_ends.h"
#include "platform/realtime/realtime_machine.h"
#include "platform/record/run_record.h"

namespace host {

// The ends are built before the machine that runs on them, and outlive it.
struct LinuxEndsHolder {
  explicit LinuxEndsHolder(const LinuxEnds::Options& options) : ends(options) {}
  LinuxEnds ends;
};

// The run's record and progress lines (MFW_REPORT, MFW_PROGRESS_FD), set up before the machine that
// tells them the run: a report or a descriptor that cannot be used is told on standard error, and the
// run goes on without it.
struct RecordSetup {
  record::RunFacts facts;
  std::string report;       // a file the run's record is appended to; empty: none
  std::string progress_fd;  // a descriptor for progress lines, as given; empty: none
};

struct RecordHolder {
  RecordHolder(const RecordSetup& setup, int error_fd);
  realtime::RunObserver* observer() { return on ? &record : nullptr; }
  record::RunRecord record;
  bool on = false;
};

class HostMachine final : private LinuxEndsHolder, private RecordHolder, public realtime::RealtimeMachine {
 public:
  HostMachine() : HostMachine(LinuxEnds::Options{}, Options{}) {}
  HostMachine(const LinuxEnds::Options& ends_options, Options options, const RecordSetup& record_setup = {})
      : LinuxEndsHolder(ends_options),
        RecordHolder(record_setup, ends_options.error_fd),
        RealtimeMachine(ends, observed(std::move(options), observer())) {}

 private:
  static Options observed(Options options, realtime::RunObserver* observer) {
    options.observer = observer;
    return options;
  }
};

}  // namespace host
