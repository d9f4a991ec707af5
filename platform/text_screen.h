// The PC's text screen, as a program finds it under DOS and as every console here shows it: 80
// columns by 25 rows, and the attribute text mode starts with. An attribute byte holds the
// foreground colour in bits 0-3, the background in bits 4-6 and blink in bit 7.
#pragma once

#include <cstdint>

constexpr uint8_t SCREEN_COLUMNS = 80;
constexpr uint8_t SCREEN_ROWS = 25;
constexpr uint8_t START_ATTRIBUTE = 0x07;  // light grey on black

constexpr uint8_t ATTRIBUTE_BACKGROUND = 0x70;
constexpr uint8_t ATTRIBUTE_BLINK = 0x80;

// The attribute with its background colour (0-7) replaced.
constexpr uint8_t with_background(uint8_t attribute, uint8_t colour) {
  return static_cast<uint8_t>((attribute & ~ATTRIBUTE_BACKGROUND) | (colour & 0x07) << 4);
}
