// Command-line options into port_settings and the run switches. Each option looks only at the
// characters it needs; the rest of its argument is never examined.
#include "control/options.h"

#include "control/credits.h"
#include "platform/platform.h"

namespace {

constexpr int16_t VERBOSE_DEFAULT = 1;
constexpr int16_t SKIP_CONFIRMATION_DEFAULT = 0;

struct BitRateRow {
  const char key[3];  // the first two characters of the rate as typed
  int16_t rate_hundreds;
  uint8_t divisor;
};

// Searched from the first row: "11" stands for 115200.
constexpr BitRateRow BitRateTable[] = {
    {"96", 96, 12}, {"19", 192, 6}, {"38", 384, 3}, {"57", 576, 2}, {"11", 1152, 1},
};

constexpr uint8_t ACCEPTED_IRQS[] = {'2', '3', '4', '5', '7'};

constexpr const char* USAGE_LINES[] = {
    "Usage :\n",
    " mfw [/c=n] [/i=n] [/a=n] [/b=n] [/?]",
    "      /c=n : Com Port where n = 1,2,3,4",
    "      /i=n : IRQ Number where n = 2,3,4,5,7",
    "      /a=n : Port Base Addr where n = Hex Address of Port",
    "      /b=n : Bit Rate Where n = 9600,19200,38400,57600,115200",
    "      /q   : Quiet switch for use with batch files",
    "      /?   : This message\n",
    "EXAMPLES   : The command to set MFW to com port 1 with a bit rate of 19200 :",
    "                  mfw /c=1 /b=19200 <cr>\n",
    "             The command to set a custom port at com port 3 address but an",
    "             IRQ at 2 :",
    "                  mfw /c=3 /i=2 <cr>\n",
};

// The value of an option starts after its letter and the "=" that must follow it directly.
bool has_value(const char* text) { return text[1] == '='; }
const char* value_of(const char* text) { return text + 2; }

}  // namespace

PortSettings port_settings = DEFAULT_PORT_SETTINGS;
int16_t verbose = VERBOSE_DEFAULT;
int16_t skip_confirmation = SKIP_CONFIRMATION_DEFAULT;

StatusCode parse_option(const char* text) {
  if (text[0] != '/') return ST_BAD_OPTION;
  const char* option = text + 1;
  switch (upper_case(static_cast<uint8_t>(option[0]))) {
    case '?': return show_usage();
    case 'A': return parse_base_address(option);
    case 'B': return parse_bit_rate(option);
    case 'C': return parse_com_port(option);
    case 'I': return parse_irq(option);
    case 'P': skip_confirmation = 1; return ST_CONTINUE;
    case 'Q': verbose = 0; return ST_CONTINUE;
    case 'O': show_credits(option); return ST_DONE;
    default: return ST_BAD_OPTION;
  }
}

StatusCode parse_base_address(const char* text) {
  if (!has_value(text)) return ST_A_SYNTAX;
  const char* value = value_of(text);
  StatusCode result = ST_CONTINUE;
  for (const char* p = value; *p != '\0'; ++p) {
    if (!is_hex_digit(static_cast<uint8_t>(*p))) {
      result = ST_NOT_HEX;
      break;
    }
  }
  // Even a refused value moves the base to its leading digits and marks the port custom.
  scan_hex(value, &port_settings.base_address);
  port_settings.com_port = COM_CUSTOM;
  return result;
}

StatusCode parse_bit_rate(const char* text) {
  if (!has_value(text)) return ST_B_SYNTAX;
  const char* value = value_of(text);
  const char key[3] = {value[0], value[0] != '\0' ? value[1] : '\0', '\0'};
  for (const BitRateRow& row : BitRateTable) {
    if (compare_texts(key, row.key) == 0) {
      port_settings.rate_hundreds = row.rate_hundreds;
      port_settings.divisor = row.divisor;
      return ST_CONTINUE;
    }
  }
  return ST_BAD_RATE;
}

StatusCode parse_com_port(const char* text) {
  if (!has_value(text)) return ST_C_SYNTAX;
  const char digit = value_of(text)[0];
  if (digit < '1' || digit > '4') return ST_BAD_PORT;
  const ComPort& row = COM_PORTS[digit - '1'];
  port_settings.com_port = static_cast<uint8_t>(digit - '0');
  port_settings.irq = row.irq;
  port_settings.base_address = row.base_address;
  return ST_CONTINUE;
}

StatusCode parse_irq(const char* text) {
  // Before anything is checked: a refused /I still leaves the port custom.
  port_settings.com_port = COM_CUSTOM;
  if (!has_value(text)) return ST_I_SYNTAX;
  const uint8_t digit = static_cast<uint8_t>(value_of(text)[0]);
  for (uint8_t accepted : ACCEPTED_IRQS) {
    if (digit == accepted) {
      port_settings.irq = static_cast<uint8_t>(digit - '0');
      return ST_CONTINUE;
    }
  }
  return ST_BAD_IRQ;
}

StatusCode show_usage() {
  for (const char* line : USAGE_LINES) print_line(line);
  return ST_DONE;
}

void options_reset() {
  port_settings = DEFAULT_PORT_SETTINGS;
  verbose = VERBOSE_DEFAULT;
  skip_confirmation = SKIP_CONFIRMATION_DEFAULT;
}
