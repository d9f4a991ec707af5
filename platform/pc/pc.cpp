// The board: port decode and the wiring of device outputs to the PIC's inputs.
#include "platform/pc/pc.h"

#include "platform/machine.h"
#include "platform/pc_ports.h"

namespace pc {

namespace {
constexpr uint16_t UART_PORTS = 8;
constexpr uint16_t UART_UNMAPPED = 0xFFF8;  // above every port the program uses
constexpr uint8_t OPEN_BUS = 0xFF;          // what a read of an unused port finds
constexpr uint8_t IRQ_LINES = 8;

void bios_iret() {}  // the default of every vector that is not an IRQ's
}  // namespace

Pc::Pc(Delivery policy) : delivery(policy), uart(nullptr) {
  for (auto& v : vectors) v.store(bios_iret);
  for (uint8_t n = 0; n < IRQ_LINES; ++n) vectors[PIC_VECTOR_BASE + n].store(bios_unexpected_interrupt);
  vectors[VECTOR_TIMER].store(bios_timer_interrupt);
  vectors[VECTOR_KEYBOARD].store(bios_keyboard_interrupt);
  vectors[VECTOR_USER_TICK].store(bios_user_tick);
}

void Pc::unmap_uart() { uart_base = UART_UNMAPPED; }

bool Pc::map_uart_if_addressed(uint16_t port, uint16_t base, uint8_t irq) {
  if (port < base || port >= base + UART_PORTS) return false;
  uart_base = base;
  uart_irq = irq;
  return true;
}

uint8_t Pc::port_in(uint16_t port) {
  uint8_t value = OPEN_BUS;
  if (port == PIC_COMMAND || port == PIC_MASK) {
    value = pic.read(port);
  } else if (port == KBC_DATA || port == KBC_STATUS) {
    value = kbc.read(port);
  } else if (port >= uart_base && port < uart_base + UART_PORTS) {
    value = uart.read(static_cast<uint8_t>(port - uart_base));
  } else {
    return value;
  }
  update_irq_lines();
  after_program_access();
  return value;
}

void Pc::port_out(uint16_t port, uint8_t value) {
  if (port == PIC_COMMAND || port == PIC_MASK) {
    pic.write(port, value);
  } else if (port >= uart_base && port < uart_base + UART_PORTS) {
    uart.write(static_cast<uint8_t>(port - uart_base), value);
  } else {
    return;  // the keyboard controller's commands are not modelled; other ports: nothing there
  }
  update_irq_lines();
  after_program_access();
}

void Pc::receive(uint8_t byte, bool framing_error) {
  uart.receive(byte, framing_error);
  update_irq_lines();
  deliver_interrupts();
}

void Pc::shift_complete() {
  uart.shift_complete();
  update_irq_lines();
  deliver_interrupts();
}

bool Pc::press_key(uint8_t key) {
  const bool taken = kbc.press(key);
  update_irq_lines();
  deliver_interrupts();
  return taken;
}

// A fresh rising edge of the PIT's output. A tick still unserved from the last one is lost with it,
// as on the PC.
void Pc::timer_tick() {
  pic.set_line(IRQ_TIMER, false);
  pic.set_line(IRQ_TIMER, true);
  deliver_interrupts();
}

void Pc::sti() {
  interrupt_flag = true;
  after_program_access();
}

CpuFlags Pc::pushf_cli() {
  const CpuFlags flags = interrupt_flag ? FLAG_IF : 0;
  interrupt_flag = false;
  return flags;
}

void Pc::popf(CpuFlags flags) {
  if ((flags & FLAG_IF) == 0) {
    interrupt_flag = false;
    return;
  }
  sti();
}

void Pc::after_program_access() {
  if (delivery == Delivery::at_each_access) deliver_interrupts();
}

Pc::BreakAnswer Pc::take_break(BreakCallback callback) {
  if (!interrupt_flag) return BreakAnswer::not_now;
  if (callback == nullptr) return BreakAnswer::nobody;
  interrupt_flag = false;
  const int16_t resume = callback();
  interrupt_flag = true;
  served.fetch_add(1, std::memory_order_release);
  return resume != 0 ? BreakAnswer::resume : BreakAnswer::end;
}

void Pc::deliver_interrupts() {
  while (interrupt_flag && pic.interrupt_pending()) {
    const InterruptVector handler = acknowledge_interrupt();
    interrupt_flag = false;
    if (handler) handler();
    interrupt_flag = true;
    served.fetch_add(1, std::memory_order_release);
  }
}

bool Pc::served_since_last_wait() {
  const uint64_t now_served = served.load(std::memory_order_acquire);
  if (now_served == served_seen_) return false;
  served_seen_ = now_served;
  return true;
}

void Pc::program_ended() {
  pic.imr = static_cast<uint8_t>(pic.imr | 1u << uart_irq);
  interrupt_flag = true;  // an exit from inside a handler left it off
}

void Pc::update_irq_lines() {
  pic.set_line(IRQ_KEYBOARD, kbc.irq_output());
  pic.set_line(uart_irq, uart.irq_output());
}

InterruptVector Pc::acknowledge_interrupt() {
  if (!pic.interrupt_pending()) return nullptr;
  return vectors[pic.acknowledge()].load();
}

Pc& active_pc() { return platform::active_machine().pc(); }

}  // namespace pc
