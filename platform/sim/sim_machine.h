// The simulated machine: the virtual PC in virtual time, on one thread. A discrete-event queue holds
// the timer ticks, UART character completions, the far end's bytes and scripted keys; an interrupt
// is delivered synchronously as soon as it is due and the interrupt flag is on (after the port
// access, flag change or event that made it due). wait_for_interrupt() advances virtual time to the
// next event. The same scenario gives the same bytes and tick counts on every run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/pc_ports.h"
#include "platform/sim/sim_console.h"
#include "platform/time.h"

namespace sim {

using platform::Nanoseconds;
using platform::NS_PER_SECOND;

// Virtual time of timer tick k (k from 1) after the machine started: exact, no drift.
using pc::tick_time;

// The far end of the serial line: the modem peer, or a test's scripted peer.
class LinePeer {
 public:
  virtual ~LinePeer() = default;
  // A byte from the PC whose stop bit has just ended; `divisor` was the UART's while it was sent.
  virtual void byte_from_pc(uint8_t byte, uint16_t divisor) = 0;
  // The PC's UART got a new divisor (the peer may wait for the rate it wants).
  virtual void pc_divisor_changed(uint16_t divisor) { (void)divisor; }
};

struct PortAccess {
  bool write;
  uint16_t port;
  uint8_t value;
  Nanoseconds at;
};

// Thrown out of the program when it calls exit_with_code; caught by SimMachine::run.
struct ProgramExit {
  int code;
};

// Thrown when virtual time passes the time limit, or when the program spins on its ports without
// ever waiting: the program is stuck.
struct TimeLimitReached : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SimMachine final : public platform::Machine {
 public:
  struct Options {
    uint16_t uart_base = COM2_BASE;
    uint8_t uart_irq = COM2_IRQ;
    std::string folder = ".";  // where text files are opened
    Nanoseconds time_limit = 3600 * NS_PER_SECOND;
    // The line port_may_be_used tells on err() as it refuses the port; empty: the port may be used.
    std::string refusal;
    // Room kept from the start for the log of what the PC sends: a whole download's worth by
    // default; a machine made for a few hundred bytes, thousands of times, keeps less.
    size_t line_log_room = 1u << 19;
  };

  SimMachine();
  explicit SimMachine(Options options);
  ~SimMachine() override;
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Runs the program (for example [&] { return mfw_main(argc, argv); }) and gives its exit code,
  // whether it returned it or called exit_with_code. Then the way out: no interrupt is delivered any
  // more, and virtual time runs on until the UART has sent what its THR and TSR held.
  int run(const std::function<int()>& program);
  // Runs program code as one step of a test that goes on with it afterwards: as run(), without
  // the way out.
  int step(const std::function<int()>& program);

  // Virtual time.
  Nanoseconds now() const;
  uint64_t ticks() const;                                       // timer ticks since the start
  void run_until(Nanoseconds at);                               // process every event due by then
  void schedule(Nanoseconds at, std::function<void()> action);  // for peers and tests

  // The serial line.
  void attach_peer(LinePeer* peer);
  // A byte toward the PC at `divisor`, on the line after any byte sent before it; it reaches RBR one
  // character time after it starts. Sent at another rate than the UART's, it arrives garbled (a
  // different byte, with a framing error).
  void send_to_pc(uint8_t byte, uint16_t divisor);
  void send_to_pc(uint8_t byte);  // at the UART's current divisor
  // The line hangs up at `at` (a pulled cable): from then on the device takes nothing more, and
  // nothing on the wire reaches either end.
  void hang_up_line_at(Nanoseconds at);
  bool serial_device_gone() override;
  uint16_t pc_divisor() const;
  // Every byte the PC has put on the line, in order, with its divisor.
  struct SentByte {
    uint8_t byte;
    uint16_t divisor;
    Nanoseconds at;  // end of its stop bit
  };
  const std::vector<SentByte>& sent() const;

  // The keyboard.
  void type_keys(const std::string& keys);  // now, one after another
  void type_keys_at(Nanoseconds at, const std::string& keys);
  void close_input();                   // no more keys will come
  void press_break_at(Nanoseconds at);  // Ctrl-C: the break callback runs
  uint8_t break_checking() const;

  // Console capture.
  const std::string& out() const;  // standard output and direct console writes, raw bytes
  std::string take_out();          // and clear it
  const Screen& screen() const;
  const std::string& err() const;  // standard error

  // Each port_may_be_used call: the port it was given, and how much standard output preceded it.
  struct PortCheck {
    uint16_t base_address;
    uint8_t irq;
    size_t out_before;
  };
  const std::vector<PortCheck>& port_checks() const;

  // What the program told of the modem's identity, one entry a handshake.
  const std::vector<ModemIdentity>& identities() const;

  // Every port access, in order, while logging is on (off at start: a full download makes millions).
  void log_ports(bool on);
  const std::vector<PortAccess>& port_log() const;
  void clear_port_log();

  // platform::Machine
  platform::Console& console() override;
  bool input_closed() override;
  void set_break_checking(uint8_t on) override;
  void install_break_callback(BreakCallback callback) override;
  [[noreturn]] void exit_with_code(uint8_t code) override;
  bool port_may_be_used(uint16_t base_address, uint8_t irq) override;
  void error_line(const char* text) override;
  void modem_identity(const ModemIdentity& identity) override;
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

  bool interrupt_flag() const;
  uint64_t interrupts_served() const;

 private:
  struct Simulation;
  std::unique_ptr<Simulation> s_;
};

}  // namespace sim
