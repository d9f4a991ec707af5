// The settings printout and the Y/N prompt before the port is taken over.
#include "control/confirm.h"

#include "control/options.h"
#include "platform/platform.h"

StatusCode confirm_settings() {
  formatted_print("\n\nCurrent Settings :\n\n");
  if (port_settings.com_port == COM_CUSTOM) {
    formatted_print("  COM Port   : CUSTOM\n");
  } else {
    formatted_print("  COM Port   :%2d\n", port_settings.com_port);
  }
  formatted_print("  IRQ Number :%2d\n", port_settings.irq);
  formatted_print("  Base Addr  : 0x%3X\n", port_settings.base_address);
  // 115200 does not fit in 16 bits: the product is taken in 32.
  const int32_t bit_rate = static_cast<int32_t>(port_settings.rate_hundreds) * 100;
  formatted_print("  Bit Rate   : %ld bps\n\n", bit_rate);
  formatted_print("DOWNLOAD USING THESE SETTINGS? (Y/N) : ");

  // No way out but Y or N; every other key is ignored without a trace.
  uint8_t answer = 0;
  while (answer != 'Y' && answer != 'N') answer = upper_case(read_key());
  echo_character(answer);
  print_line("");
  return answer == 'Y' ? ST_PROCEED : ST_USER_ABORT;
}
