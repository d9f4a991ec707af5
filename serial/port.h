// Opening, closing and re-rating the serial link on the UART that port_settings names.
#pragma once

#include <cstdint>

#include "control/options.h"

// The port of a register of the UART that port_settings names.
inline uint16_t uart_port(uint8_t offset) { return static_cast<uint16_t>(port_settings.base_address + offset); }

void serial_open();
void serial_close();
void serial_set_divisor();

void port_reset();
