// The host machine: the real-time machine (platform/realtime) over its Linux ends, with a terminal
// device as its serial line and the terminal as console and keyboard.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
struct RecordHolder {
  RecordHolder(const record::RunFacts& facts, const std::string& report, const std::string& progress_fd,
               int error_fd);
  realtime::RunObserver* observer() { return on ? &record : nullptr; }
  record::RunRecord record;
  bool on = false;
};

class HostMachine final : private LinuxEndsHolder, private RecordHolder, public realtime::RealtimeMachine {
 public:
  struct Options : LinuxEnds::Options {
    std::string trace;                       // MFW_TRACE: a file for the line's trace; empty: none
    std::vector<std::string> trace_heading;  // the trace's first lines: program, firmware, command line
    // The final report's text for an exit code, for the trace's last line.
    std::function<std::string(uint8_t code)> outcome_text;
    // The program carries our generated image: it may go only into a pseudo-terminal (our
    // simulator), unless the user says the device leads to one (MFW_DEMO_IMAGE=1).
    bool generated_image = true;
    bool demo_image_allowed = false;
    std::string report;       // MFW_REPORT: a file the run's record is appended to; empty: none
    std::string progress_fd;  // MFW_PROGRESS_FD as given: a descriptor for progress lines; empty: none
    record::RunFacts record_facts;
    realtime::AcceptedIdentity accepted;  // what the firmware is for
  };

  HostMachine() : HostMachine(Options{}) {}
  explicit HostMachine(const Options& options)
      : LinuxEndsHolder(options),
        RecordHolder(options.record_facts, options.report, options.progress_fd, options.error_fd),
        RealtimeMachine(ends, machine_options(options, observer())) {}

 private:
  static realtime::RealtimeMachine::Options machine_options(const Options& options,
                                                            realtime::RunObserver* observer) {
    realtime::RealtimeMachine::Options o;
    o.generated_image = options.generated_image;
    o.demo_image_allowed = options.demo_image_allowed;
    o.trace = options.trace;
    o.trace_heading = options.trace_heading;
    o.outcome_text = options.outcome_text;
    o.accepted = options.accepted;
    o.observer = observer;
    return o;
  }
};

}  // namespace host
