// The real-time machine's ends on Linux: the monotonic clock, one ppoll for a deadline or a ready
// descriptor and the signals as requests through a signalfd (the clock end, here), with the POSIX
// console and keyboard (console.h), the terminal device behind the UART (linux_line.h) and the
// files (files.h).
//
// SIGINT is the break key; SIGHUP is the hang-up (the break key once the port is taken); SIGCONT
// tells of a resume; SIGTERM, SIGQUIT and every other signal from outside whose default ends a
// process ask the run to end, which it does by the same signal once the terminal and the device are
// given back, so the parent sees how the run ended. Signals the process was started with ignored
// stay ignored. SIGPIPE and SIGXFSZ are ignored: a write to a reader that went away or past the
// file-size limit fails instead. A fault signal gives the terminal and the device back with
// async-signal-safe calls, then ends the process by its default (fault_rescue.h).
#pragma once

#include <signal.h>

#include <string>

#include "platform/linux/linux_line.h"
#include "platform/linux/realtime_class.h"
#include "platform/posix/console.h"
#include "platform/posix/files.h"
#include "platform/realtime/ends.h"

namespace host {

class LinuxEnds final : public realtime::ClockEnd {
 public:
  struct Options {
    std::string device;  // MFW_DEVICE; empty: the ttyS at the selected base
    std::string sysfs_tty = "/sys/class/tty";
    // Feed the line as this kind ("pty", "uart" or "usb") whatever the device is; empty: its own
    // kind. For measuring a kind's strategy where no such device can be had (MFW_LINE_KIND).
    std::string line_kind;
    // Ask for a real-time scheduling class for the run where the system allows it
    // (realtime_class.h); MFW_REALTIME=0 says no.
    bool realtime = false;
    int input_fd = 0;
    int output_fd = 1;
    int error_fd = 2;
    std::string terminal = "/dev/tty";  // the screen when output_fd is not a terminal; "" none
    // SIGCONT, the break key and the signals that end runs taken through a signalfd (blocked by
    // the constructing thread, before any other thread starts).
    bool catch_signals = true;
  };

  // A back end that cannot be set up (a descriptor, the signal mask) gives the terminal back, says
  // which call failed and why, and ends the process before the program has done anything.
  explicit LinuxEnds(Options options);
  ~LinuxEnds() override;
  LinuxEnds(const LinuxEnds&) = delete;
  LinuxEnds& operator=(const LinuxEnds&) = delete;

  realtime::Nanoseconds now() override;
  realtime::Ready wait(realtime::Nanoseconds deadline, const realtime::Want& want) override;
  realtime::Request take_request() override;
  [[noreturn]] void die(const realtime::Request& request) override;
  [[noreturn]] void exit_now(uint8_t code) override;

  void take_priority() override { realtime_.take(options_.realtime); }
  void give_back_priority() override { realtime_.give_back(); }
  std::string scheduling() const override { return realtime_.description(); }

  // The four ends as the machine takes them.
  operator realtime::Ends() { return {*this, line_, console_, console_, files_}; }

 private:
  [[noreturn]] void start_failed(const char* call);

  Options options_;
  Console console_;
  LinuxLine line_;
  Files files_;
  RealtimeClass realtime_;  // from the port's take-over to the way out
  int signal_fd_ = -1;
  sigset_t previous_mask_{};
  bool mask_changed_ = false;
  sighandler_t previous_xfsz_ = SIG_DFL;
  bool xfsz_changed_ = false;
  bool cpu_limit_handled_ = false;  // SIGXCPU has our handler (realtime_class.h)
};

}  // namespace host
