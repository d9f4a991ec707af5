// Opening, closing and re-rating the serial link.
#include "serial/port.h"

#include "control/options.h"
#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/uart_regs.h"
#include "serial/queues.h"
#include "serial/ticks.h"

namespace {

// Interrupts on a received byte and on an empty transmit holding register; line and modem status
// interrupts stay off.
constexpr uint8_t IER_OPEN = UART_IER_RDI | UART_IER_THRI;
// FIFOs off: one byte at a time in both directions, one interrupt per byte.
constexpr uint8_t FCR_FIFOS_OFF = 0x00;
// 8 data bits, no parity, 1 stop bit, no break, divisor latch closed.
constexpr uint8_t LCR_8N1 = UART_LCR_WLEN8;
// DTR and RTS up for the modem; OUT2 gates the UART's interrupt onto the bus on PC adapters.
constexpr uint8_t MCR_OPEN = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;
// The divisor is at most 12, so its high byte is always 0.
constexpr uint8_t DIVISOR_HIGH = 0x00;
// On an AT the second interrupt controller is cascaded into this input of the first; masking it
// after the run would silence every interrupt of the second controller.
constexpr uint8_t IRQ_CASCADE = 2;

// The state of the module at program start.
constexpr InterruptVector NO_VECTOR = nullptr;

InterruptVector previous_serial_vector = NO_VECTOR;
// The IRQ's mask bit as serial_open found it (nonzero: masked); serial_close gives it back for the
// cascade input only.
uint8_t irq_mask_found = 0;

uint8_t serial_vector() { return static_cast<uint8_t>(PIC_VECTOR_BASE + port_settings.irq); }
uint8_t irq_mask_bit() { return static_cast<uint8_t>(1u << port_settings.irq); }

}  // namespace

void serial_open() {
  interrupts_off();

  previous_serial_vector = read_vector(serial_vector());
  previous_tick_vector = read_vector(VECTOR_USER_TICK);
  write_vector(VECTOR_USER_TICK, tick_handler);
  write_vector(serial_vector(), serial_handler);

  // The discarding reads clear what the UART may hold from before: a received byte, a pending
  // THR-empty indication, latched line errors and modem-status changes.
  (void)port_in(uart_port(UART_RX));
  port_out(uart_port(UART_IER), IER_OPEN);
  (void)port_in(uart_port(UART_IER));
  (void)port_in(uart_port(UART_IIR));
  port_out(uart_port(UART_FCR), FCR_FIFOS_OFF);
  serial_set_divisor();
  port_out(uart_port(UART_LCR), LCR_8N1);
  port_out(uart_port(UART_MCR), MCR_OPEN);
  (void)port_in(uart_port(UART_MCR));
  (void)port_in(uart_port(UART_LSR));
  (void)port_in(uart_port(UART_MSR));

  const uint8_t mask = port_in(PIC_MASK);
  irq_mask_found = static_cast<uint8_t>(mask & irq_mask_bit());
  port_out(PIC_MASK, static_cast<uint8_t>(mask & ~irq_mask_bit()));
  port_out(PIC_COMMAND, PIC_EOI);

  interrupts_on();
}

void serial_close() {
  interrupts_off();

  write_vector(VECTOR_USER_TICK, previous_tick_vector);
  write_vector(serial_vector(), previous_serial_vector);

  const uint8_t mask = port_in(PIC_MASK);
  const bool set_bit = port_settings.irq != IRQ_CASCADE || irq_mask_found != 0;
  port_out(PIC_MASK, static_cast<uint8_t>(set_bit ? (mask | irq_mask_bit()) : (mask & ~irq_mask_bit())));
  port_out(PIC_COMMAND, PIC_EOI);

  interrupts_on();
}

void serial_set_divisor() {
  // While the latch is open, registers 0 and 1 are the divisor: serial_handler must not run.
  const CpuFlags flags = save_flags_interrupts_off();
  const uint8_t lcr = port_in(uart_port(UART_LCR));
  port_out(uart_port(UART_LCR), static_cast<uint8_t>(lcr | UART_LCR_DLAB));
  port_out(uart_port(UART_DLL), port_settings.divisor);
  port_out(uart_port(UART_DLM), DIVISOR_HIGH);
  port_out(uart_port(UART_LCR), lcr);
  restore_flags(flags);
}

void port_reset() {
  previous_serial_vector = NO_VECTOR;
  irq_mask_found = 0;
}
