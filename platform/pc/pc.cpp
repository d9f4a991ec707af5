// The board: port decode and the wiring of device outputs to the PIC's inputs.
#include "platform/pc/pc.h"

#include "platform/machine.h"
#include "platform/pc_ports.h"

namespace pc {

namespace {
constexpr uint16_t UART_PORTS = 8;
constexpr uint8_t OPEN_BUS = 0xFF;  // what a read of an unused port finds
constexpr uint8_t IRQ_LINES = 8;

void bios_iret() {}  // the default of every vector that is not an IRQ's
}  // namespace

Pc::Pc() : uart(nullptr) {
  for (auto& v : vectors) v.store(bios_iret);
  for (uint8_t n = 0; n < IRQ_LINES; ++n) vectors[PIC_VECTOR_BASE + n].store(bios_unexpected_interrupt);
  vectors[VECTOR_TIMER].store(bios_timer_interrupt);
  vectors[VECTOR_KEYBOARD].store(bios_keyboard_interrupt);
  vectors[VECTOR_USER_TICK].store(bios_user_tick);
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
