// The host machine: the virtual PC in real time on Linux, with a terminal device as its serial line
// and the terminal as console and keyboard.
//
// One thread. Events are served in turns: a turn waits with poll on the timer tick (a timerfd
// re-armed on absolute deadlines, tick k at start + k * 65536 / 1193182 s), the serial device, the
// keyboard, the signals and the console's output, then moves the device models and delivers their
// interrupts under the board's interrupt flag. The main line serves the turns itself where it waits:
// in wait_for_interrupt, and after console output while the terminal or pipe has not taken so much
// that it backed up. So a handler comes between two steps of the main line only where it waits, as
// on the PC, and the main line blocks nowhere else: console writes never wait (what the descriptor
// does not take is queued for the turns), and a regular file answers at once. Between its waits the
// main line computes without turns; the ticks that fell due meanwhile are delivered, each in turn,
// at its next wait.
//
// Before the question, port_may_be_used names the device (MFW_DEVICE's path, or the ttyS that sysfs
// places at the selected address) on standard error with any reason it cannot be used, looking at it
// without opening it. The UART answers at the base address the program selects, read through `port`
// when the program first touches that address; the device is opened then. A device that cannot be
// opened gets one line on standard error and the UART works on with nothing on the line. The line is
// paced by the schedule's pacer (platform/schedule/line_pacer.h) with the device kind's strategy,
// given the monotonic clock; this machine gives it the device's writes, reads and counts.
//
// SIGINT is the break key; SIGTERM, SIGHUP, SIGQUIT and every other signal from outside whose
// default ends a process end the run, except those the process was started with ignored, which
// stay ignored; SIGXFSZ is ignored, so a write past the file-size limit fails and is told. Every
// way out (exit_with_code, the destructor, those signals) restores the terminal and releases the
// serial device; only a normal end waits for a slow reader of standard output, and a signal still
// ends that wait. After a stop, SIGCONT puts the keyboard modes and the cursor shape back, and the
// time stopped does not count as ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/pc/pc.h"

namespace host {

struct PortSelection {
  uint16_t base_address;
  uint8_t irq;
};

class HostMachine final : public platform::Machine {
 public:
  struct Options {
    // The port the program selects; asked at its first access to a port that may be the UART's.
    std::function<PortSelection()> port = [] { return PortSelection{COM2_BASE, COM2_IRQ}; };
    std::string device;                      // MFW_DEVICE; empty: the ttyS at the selected base
    // The program carries our generated image: it may go only into a pseudo-terminal (our
    // simulator), unless the user says the device leads to one (MFW_DEMO_IMAGE=1).
    std::string trace;  // MFW_TRACE: a file for the line's trace; empty: none
    std::vector<std::string> trace_heading;  // the trace's first lines: program, firmware, command line
    // The final report's text for an exit code, for the trace's last line.
    std::function<std::string(uint8_t code)> outcome_text;
    bool generated_image = true;
    bool demo_image_allowed = false;
    std::string sysfs_tty = "/sys/class/tty";
    // Feed the line as this kind ("pty", "uart" or "usb") whatever the device is; empty: its own
    // kind. For measuring a kind's strategy where no such device can be had (MFW_LINE_KIND).
    std::string line_kind;
    // Ask for a real-time scheduling class for the run where the system allows it
    // (platform/host/realtime_class.h); MFW_REALTIME=0 says no.
    bool realtime = false;
    int input_fd = 0;
    int output_fd = 1;
    int error_fd = 2;
    std::string terminal = "/dev/tty";       // the screen when output_fd is not a terminal; "" none
    // SIGCONT, the break key and the signals that end runs taken through a signalfd by the turns
    // (blocked by the constructing thread, before any other thread starts).
    bool catch_signals = true;
  };

  HostMachine();
  explicit HostMachine(Options options);
  ~HostMachine() override;
  HostMachine(const HostMachine&) = delete;
  HostMachine& operator=(const HostMachine&) = delete;

  // Finishes the line, writes out standard output, restores the terminal, releases the serial
  // device and closes the program's files. Idempotent; the destructor calls it.
  void shutdown();

  // For tests and measurements.
  uint64_t ticks() const;
  uint64_t interrupts_served() const;
  bool line_open() const;  // the serial device is open
  uint8_t break_checking() const;
  // The scheduling the run got, in a few words (for the trace).
  std::string scheduling() const;

  // platform::Machine
  void stdout_write(const uint8_t* bytes, size_t count, platform::Origin origin) override;
  void direct_write(uint8_t byte) override;
  void screen_echo(uint8_t c) override;
  void screen_set_background(uint8_t colour) override;
  void screen_set_attribute(uint8_t attribute) override;
  void screen_clear() override;
  void screen_position(uint8_t column, uint8_t row) override;
  void screen_write(const char* text) override;
  void screen_restore_mode() override;
  void screen_cursor_shape(uint8_t shape) override;
  void stdout_flush() override;
  bool input_closed() override;
  void set_break_checking(uint8_t on) override;
  void install_break_callback(BreakCallback callback) override;
  [[noreturn]] void exit_with_code(uint8_t code) override;
  bool port_may_be_used(uint16_t base_address, uint8_t irq) override;
  void error_line(const char* text) override;
  void mark_phase(const char* name) override;
  FileHandle file_open(const char* name) override;
  int file_read_byte(FileHandle file) override;
  void file_close(FileHandle file) override;
  uint8_t port_in(uint16_t port) override;
  void port_out(uint16_t port, uint8_t value) override;
  void interrupts_off() override;
  void interrupts_on() override;
  CpuFlags save_flags_interrupts_off() override;
  void restore_flags(CpuFlags flags) override;
  void wait_for_interrupt() override;
  pc::Pc& pc() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace host
