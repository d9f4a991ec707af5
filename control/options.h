// Command-line options, the port settings they fill and the two run switches.
#pragma once

#include <cstdint>

#include "control/status.h"
#include "platform/pc_ports.h"

constexpr uint8_t COM_CUSTOM = 5;

struct PortSettings {
  uint8_t com_port;       // 1 to 4, or COM_CUSTOM once /A or /I changed the port
  uint8_t irq;            // 2, 3, 4, 5 or 7
  uint16_t base_address;  // I/O address of the UART's first register
  uint8_t divisor;        // 115200 / bit rate
  int16_t rate_hundreds;  // bit rate / 100
};

constexpr PortSettings DEFAULT_PORT_SETTINGS = {COM_DEFAULT, COM2_IRQ, COM2_BASE, 2, 576};

extern PortSettings port_settings;
extern int16_t verbose;            // 1 until /Q
extern int16_t skip_confirmation;  // 1 after /P

StatusCode parse_option(const char* text);
// Each is given the argument from its option letter on.
StatusCode parse_base_address(const char* text);
StatusCode parse_bit_rate(const char* text);
StatusCode parse_com_port(const char* text);
StatusCode parse_irq(const char* text);
StatusCode show_usage();

// Back to the values at program start.
void options_reset();
