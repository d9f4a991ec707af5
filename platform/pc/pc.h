// The virtual PC under platform.h: device models named after their datasheets, as plain state
// machines with no threads, no I/O and no clock of their own. A machine (sim/ or host/) owns one Pc,
// moves time forward, feeds the line side and decides when interrupts are delivered.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/time.h"
#include "platform/uart_regs.h"

namespace pc {

// ---- 8250/16450 UART, no FIFO --------------------------------------------------------------------

// The line side of the UART, supplied by the machine.
class UartLine {
 public:
  virtual ~UartLine() = default;
  // The shift register has taken `byte` and starts sending it; the machine calls
  // Pc::shift_complete() one character time later.
  virtual void shift_started(uint8_t byte) = 0;
  // The divisor or the frame (LCR apart from DLAB) now differs from what it was: told once per
  // change, after the register write that made it.
  virtual void frame_changed() {}
};

class Uart8250 {
 public:
  explicit Uart8250(UartLine* line = nullptr) : line_(line) {}
  void attach(UartLine* line) { line_ = line; }

  uint8_t read(uint8_t offset);  // with the chip's read side effects
  void write(uint8_t offset, uint8_t value);

  // Line side.
  void shift_complete();  // stop bit sent; THR moves on to TSR if it holds a byte
  // A byte from the line into RBR. When RBR still holds an unread byte it is overrun (LSR OE) and
  // the old byte is lost, as on the chip; the host offers the next byte only once rbr_free().
  void receive(uint8_t byte, bool framing_error = false);
  bool rbr_free() const;
  // The modem's status inputs (UART_MSR_CTS, _DSR, _RI, _DCD); changes latch the MSR delta bits.
  void set_modem_inputs(uint8_t lines);

  bool intr() const;        // the INTR pin
  bool irq_output() const;  // INTR as the PC adapter wires it: through MCR OUT2
  uint16_t divisor() const;
  uint32_t bits_per_character() const;  // start + data + parity + stop, from LCR
  uint64_t character_time_ns() const;   // character_time() of this divisor and frame
  bool transmitter_empty() const;       // THR and TSR both empty

  // Registers, for tests and the machines' traces.
  uint8_t rbr = 0, thr = 0, tsr = 0, ier = 0, iir = 0x01, lcr = 0, mcr = 0, lsr = 0x60, msr = 0, scr = 0,
          dll = 0, dlm = 0;
  // Not registers: chip state behind them.
  bool thr_full = false;      // THR holds a byte not yet moved to TSR
  bool tsr_busy = false;      // TSR is shifting a byte out
  bool thre_pending = false;  // THR-empty interrupt raised and not yet cleared

 private:
  void update_iir();   // the priority chain: line status, received data, THR empty, modem status
  void start_shift();  // THR to TSR: THR is empty again
  uint32_t half_bits_per_character() const;
  uint32_t frame() const;  // divisor and LCR without DLAB: what the line hears of
  UartLine* line_;
};

// ---- 8259A, master only ----------------------------------------------------------------------------

class Pic8259 {
 public:
  uint8_t read(uint16_t port);               // PIC_COMMAND: IRR or ISR (OCW3); PIC_MASK: IMR
  void write(uint16_t port, uint8_t value);  // OCW1 mask, OCW2 EOI, OCW3 register select
  // Edge-triggered as on the PC: a rising edge requests; a request withdrawn before it was
  // acknowledged is dropped.
  void set_line(uint8_t irq, bool level);
  bool interrupt_pending() const;  // INT to the CPU: an unmasked request above any in service
  uint8_t acknowledge();           // INTA: request to in-service; returns 8 + n
                                   // (with no request left: spurious, IRQ 7's vector)

  uint8_t imr = 0xB8;  // as the BIOS leaves it: timer, keyboard, cascade and floppy unmasked
  uint8_t irr = 0, isr = 0;
  // Not registers.
  uint8_t lines = 0;      // input levels
  bool read_isr = false;  // OCW3 selection for reads of PIC_COMMAND
};

// ---- Keyboard controller ----------------------------------------------------------------------------

// Carries key characters rather than scan codes: the BIOS handler stores what it reads.
// A keyboard sends its next key about this long after the controller's buffer was read (on the
// host also the pace of piped input, which is then no busy loop).
constexpr uint64_t KEY_INTERVAL_NS = 1000000;

class KeyboardController {
 public:
  bool press(uint8_t key);      // into the output buffer; false while it still holds a byte
  uint8_t read(uint16_t port);  // KBC_DATA takes the byte; KBC_STATUS bit 0 while one waits
  bool irq_output() const { return obf; }
  uint8_t data = 0;
  bool obf = false;
};

// ---- BIOS ------------------------------------------------------------------------------------------

// The BIOS keyboard buffer: a single-producer ring (the keyboard interrupt) read by key available and
// read key on the main line.
struct KeyBuffer {
  static constexpr uint8_t SIZE = 16;  // holds 15 keys, as the BIOS buffer does
  uint8_t keys[SIZE] = {};
  std::atomic<uint8_t> head{0}, tail{0};
  bool put(uint8_t key);  // false when full (the BIOS beeps and drops it)
  bool empty() const;
  uint8_t take();  // only when not empty
};

// Tick k (k from 1) of the PIT's channel 0 after the start, in nanoseconds: exactly 1.193182 MHz
// divided by 65536, split so that nothing overflows however long the run.
constexpr uint64_t tick_time(uint64_t k) {
  using platform::NS_PER_SECOND;
  const uint64_t clocks = k * PIT_TICK_DIVISOR;
  return clocks / PIT_CLOCK_HZ * NS_PER_SECOND + clocks % PIT_CLOCK_HZ * NS_PER_SECOND / PIT_CLOCK_HZ;
}

// BIOS handlers, written against platform.h so every machine runs the same ones.
void bios_timer_interrupt();       // vector 8: calls vector 0x1C, then ends the interrupt
void bios_keyboard_interrupt();    // vector 9: key from KBC_DATA into the key buffer
void bios_user_tick();             // vector 0x1C: nothing
void bios_unexpected_interrupt();  // any other IRQ vector: ends the interrupt

// ---- The board -------------------------------------------------------------------------------------

// When the processor takes an interrupt that is due while its flag is on.
enum class Delivery : uint8_t {
  at_each_access,  // at once: after the port access, flag change or event that made it due
  at_waits,        // only where the main line waits (a real-time machine's turns), never between
                   // two of its steps; events from the line side come only there
};

// The board raises its own lines: every event that reaches it, from the program's side (a port
// access) or from the line side (a received byte, a character shifted out, a key, a timer tick),
// ends by carrying the devices' outputs to the PIC's inputs, then takes what is due by its
// delivery policy. The machines only say when events happen.
struct Pc {
  explicit Pc(Delivery policy = Delivery::at_each_access);
  const Delivery delivery;
  Pic8259 pic;
  KeyboardController kbc;
  Uart8250 uart;
  uint16_t uart_base = COM2_BASE;  // where the UART answers; other ports read 0xFF, writes vanish
  uint8_t uart_irq = COM2_IRQ;     // the IRQ line its adapter drives
  std::atomic<InterruptVector> vectors[256];
  KeyBuffer key_buffer;

  // A real-time machine opens the device behind the UART only when the program first touches the
  // port it selected: until then the UART answers nowhere the program looks.
  void unmap_uart();
  // Maps the UART at `base` on `irq` if `port` is one of its registers there: true when it did.
  bool map_uart_if_addressed(uint16_t port, uint16_t base, uint8_t irq);
  // The program has hooked the keyboard interrupt: keys typed now are no longer the BIOS's.
  bool keyboard_hooked() const { return vectors[VECTOR_KEYBOARD].load() != &bios_keyboard_interrupt; }

  // The program's side.
  uint8_t port_in(uint16_t port);
  void port_out(uint16_t port, uint8_t value);

  // The line side: each takes what it made due at once (it happens where the main line waits).
  void receive(uint8_t byte, bool framing_error = false);  // Uart8250::receive
  void shift_complete();                                   // Uart8250::shift_complete
  bool press_key(uint8_t key);  // into the keyboard controller; false while it still holds one
  void timer_tick();            // the PIT's output rises: an edge on IRQ 0

  // The processor. While the interrupt flag is on and the PIC presents a request, it is
  // acknowledged and its handler runs with the flag off; the flag is on again after it, as an IRET
  // leaves it. cli, sti, pushf+cli and popf are the program's; sti inside a handler lets the next
  // request in as on the PC.
  bool interrupt_flag = true;       // the program starts with interrupts on
  std::atomic<uint64_t> served{0};  // interrupts served since the start
  void cli() { interrupt_flag = false; }
  void sti();
  CpuFlags pushf_cli();
  void popf(CpuFlags flags);
  // The main line waits: what is due is taken now, whatever the policy.
  void main_line_waits() { deliver_interrupts(); }
  // The rule of wait_for_interrupt: true once an interrupt has been served since the last time it
  // answered true, so a wait never sleeps through one served just before it.
  bool served_since_last_wait();

  // The break key, taken as the PC takes it: an interrupt, so only while the flag is on; the
  // callback runs with the flag off and counts as served. Its answer: go on, or end (0).
  enum class BreakAnswer : uint8_t { not_now, resume, end, nobody };
  BreakAnswer take_break(BreakCallback callback);

  // The way out, the same on every machine, whichever way the run ended: the program's serial
  // handler is gone (its IRQ masked), so bytes left in the program's own queue stay unsent, but the
  // UART still sends what THR and TSR hold, as the chip does whatever the program does next. The
  // machine then runs its line until transmitter_empty().
  void program_ended();
  bool transmitter_empty() const { return uart.transmitter_empty(); }

 private:
  void update_irq_lines();      // device outputs to PIC inputs
  void after_program_access();  // takes what is due when the policy says at each access
  void deliver_interrupts();
  InterruptVector acknowledge_interrupt();  // INTA, then the vector's handler
  uint64_t served_seen_ = 0;
};

// The interrupt flag's bit in the x86 FLAGS word.
constexpr CpuFlags FLAG_IF = 0x0200;

// The Pc of the active machine, for the BIOS handlers.
Pc& active_pc();

}  // namespace pc
