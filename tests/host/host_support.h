// Helpers for the host machine's tests: its options, and waiting on the main line in real time; the
// pseudo-terminals and pipes are the shared harness's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/host_machine.h"
#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/realtime/line_sentences.h"
#include "tests/support/child_process.h"

namespace host_test {

using test_support::Clock;
using test_support::seconds_since;

// The line the machine tells for a device's reason.
inline std::string told(const realtime::LineReason& reason) {
  return realtime::problem_sentence(reason, COM2_BASE);
}

// CPU time of the whole process (all its threads), in seconds.
inline double process_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

using test_support::Pipe;
using test_support::Pty;

// A machine on `device` whose standard error is `error_fd` and standard output `output_fd`, with
// `null_fd` as its keyboard: no signals caught, no screen, our own image.
struct MachineSetup {
  host::LinuxEnds::Options ends;
  realtime::RealtimeMachine::Options machine;
};
inline MachineSetup machine_on(const std::string& device, int null_fd, int output_fd, int error_fd) {
  MachineSetup o;
  o.ends.catch_signals = false;
  o.ends.input_fd = null_fd;
  o.ends.output_fd = output_fd;
  o.ends.error_fd = error_fd;
  o.ends.terminal = "";
  o.ends.device = device;
  o.machine.generated_image = false;
  return o;
}

// The main line waits as the program does, between polls of `done`, for at most `timeout_s`.
template <class Done>
bool wait_until(Done done, double timeout_s) {
  const auto start = Clock::now();
  while (!done()) {
    if (seconds_since(start) > timeout_s) return false;
    wait_for_interrupt();  // the timer tick wakes it at least 18 times a second
  }
  return true;
}

}  // namespace host_test
