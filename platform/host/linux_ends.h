// The real-time machine's ends on Linux: the monotonic clock, one ppoll for a deadline or a ready
// descriptor, the terminal device behind the UART (serial_device.h), the terminal as console and
// keyboard (console.h), and the signals as requests through a signalfd.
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

#include "platform/host/console.h"
#include "platform/host/realtime_class.h"
#include "platform/host/serial_device.h"
#include "platform/realtime/ends.h"

namespace host {

class LinuxEnds final : public realtime::Ends {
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

  realtime::LineLook look_at_line(uint16_t base_address) override;
  realtime::LineReason open_line(uint16_t base_address) override;
  const std::string& line_name() const override { return line_path_; }
  bool line_is_open() const override { return device_.is_open(); }
  realtime::LineIo line_read(uint8_t* bytes, size_t count) override;
  realtime::LineIo line_write(const uint8_t* bytes, size_t count) override;
  int line_held() override { return device_.bytes_held(); }
  size_t line_unsent() override;
  schedule::LineStrategy line_strategy() const override { return device_.strategy(); }
  bool line_is_pseudo_terminal() const override { return device_.is_pseudo_terminal(); }
  const char* line_kind() const override { return line_kind_name(device_.kind()); }
  void line_set_rate(uint32_t bits_per_second) override { device_.set_bit_rate(bits_per_second); }
  void line_release() override { device_.release(); }

  size_t read_keys(uint8_t* keys, size_t count, bool* ended) override;
  void set_keys_inert(bool inert) override { console_.set_keys_inert(inert); }
  realtime::ConsoleEnd& console() override { return console_; }

  intptr_t file_open(const char* name) override;
  long file_read(intptr_t file, uint8_t* bytes, size_t count) override;
  void file_close(intptr_t file) override;

 private:
  std::string device_path(uint16_t base_address) const;
  [[noreturn]] void start_failed(const char* call);

  Options options_;
  Console console_;
  SerialDevice device_;
  std::string line_path_;
  RealtimeClass realtime_;  // from the port's take-over to the way out
  int signal_fd_ = -1;
  sigset_t previous_mask_{};
  bool mask_changed_ = false;
  sighandler_t previous_xfsz_ = SIG_DFL;
  bool xfsz_changed_ = false;
  bool cpu_limit_handled_ = false;  // SIGXCPU has our handler (realtime_class.h)
};

}  // namespace host
