// The Windows machine: the virtual PC in real time on Windows, with a COM port as its serial line
// and the console as screen and keyboard.
//
// It drives the board and the shared schedule (platform/schedule: ticks, keys, the line's pacer)
// from the performance counter, with Windows ends: a ComPort as the pacer's line end and a Console.
// A turn is one wait on a high-resolution waitable timer (the next deadline, on absolute times), the
// port's read and write events, the keyboard and a wake event, after which what is due is served
// and the interrupts are delivered. The main line serves these turns itself while it waits for an
// interrupt, so a handler comes between two of its steps only where it waits, as on the PC's one
// processor.
//
// The UART answers at the base address the program selects; the port (MFW_DEVICE, or COM1 to COM4
// by the standard addresses) is opened at the program's first access there. A port that cannot be
// opened gets one line on standard error and the UART works on with nothing on the line.
// Transmission is paced at the programmed bit rate: the characters of up to a dozen character times
// go out in one write once they have started in the UART's shift register, with the driver's output
// queue kept to about one byte; received bytes are taken before the characters due, so an XOFF
// stops the line within a batch.
//
// Ctrl-C and Ctrl-Break are the break key (nothing while the keyboard lock has keys inert); closing
// the console window ends the run. Every way out restores the console and releases the port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine.h"
#include "platform/pc/pc.h"

namespace win {

struct PortSelection {
  uint16_t base_address;
  uint8_t irq;
};

class WinMachine final : public platform::Machine {
 public:
  struct Options {
    // The port the program selects; asked at its first access to a port that may be the UART's.
    std::function<PortSelection()> port = [] { return PortSelection{COM2_BASE, COM2_IRQ}; };
    std::string device;  // MFW_DEVICE; empty: COMn by the selected base address
    // The program carries our generated image: it may go only where the user says the port leads
    // to our simulator (MFW_DEMO_IMAGE=1); Windows cannot tell a simulator's port from a modem's.
    bool generated_image = true;
    bool demo_image_allowed = false;
    // Raise the process's priority class for the run (platform/win/run_priority.h); MFW_REALTIME=0
    // says no.
    bool realtime = false;
  };

  explicit WinMachine(Options options);
  ~WinMachine() override;
  WinMachine(const WinMachine&) = delete;
  WinMachine& operator=(const WinMachine&) = delete;

  // Flushes standard output, restores the console, releases the port. Idempotent.
  void shutdown();

  // The priority the run got, in a few words (for the trace).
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

}  // namespace win
