// Opening, closing and re-rating the serial link on the UART that port_settings names.
#pragma once

#include <cstdint>

#include "control/options.h"

// The port of a register of the UART that port_settings names.
inline uint16_t uart_port(uint8_t offset) {
  return static_cast<uint16_t>(port_settings.base_address + offset);
}

// Hooks tick_handler on 0x1C and serial_handler on 8 + irq (keeping the previous vectors),
// programs the UART for 8N1 at port_settings.divisor with both its interrupts, unmasks the IRQ.
// Leaves interrupts on. Touches neither queue nor their flags.
void serial_open();
// Puts both vectors back and masks the IRQ; leaves interrupts on. The UART keeps its programming
// and whatever it still holds; TxQueue's waiting bytes stay unsent.
void serial_close();
// Writes port_settings.divisor into the divisor latch with interrupts off for the latch's length,
// then restores the interrupt state it found. The line format stays.
void serial_set_divisor();

void port_reset();  // the saved vectors back to none (tests)
