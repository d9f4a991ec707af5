// Text routines of the C library the program would have had, on plain bytes (code page 437).
#include "platform/platform.h"

uint16_t text_length(const char* text) {
  uint16_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

uint8_t upper_case(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool is_hex_digit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

namespace {

uint8_t hex_value(uint8_t c) {
  if (c <= '9') return static_cast<uint8_t>(c - '0');
  return static_cast<uint8_t>(upper_case(c) - 'A' + 10);
}

}  // namespace

void scan_hex(const char* text, uint16_t* target) {
  if (!is_hex_digit(static_cast<uint8_t>(text[0]))) return;
  // 16-bit arithmetic wraps, so however many digits follow, the low 16 bits are what remains.
  uint16_t value = 0;
  for (const char* p = text; is_hex_digit(static_cast<uint8_t>(*p)); ++p) {
    value = static_cast<uint16_t>((value << 4) | hex_value(static_cast<uint8_t>(*p)));
  }
  *target = value;
}

int16_t compare_texts(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int16_t>(*x - *y);
}
