// The text of a PC screen on a terminal: code page 437 as UTF-8 or ASCII stand-ins, and PC text
// attributes as ANSI sequences.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/console.h"

namespace host {

namespace {

// Code page 437 from 0x80 up, as Unicode code points.
constexpr uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0: light shade first
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //   0xDB: full block
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The CGA's colour order (blue before red) in ANSI's (red before blue).
constexpr uint8_t CGA_TO_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};

const char SGR_RESET[] = "\x1b[0m";

}  // namespace

size_t cp437_to_utf8(uint8_t c, char out[3]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  const uint16_t u = CP437_HIGH[c - 0x80];
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (u >> 12));
  out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

std::string attribute_sgr(uint8_t attribute) {
  if (attribute == START_ATTRIBUTE) return SGR_RESET;
  const uint8_t foreground = attribute & 0x0F;
  const uint8_t background = (attribute & ATTRIBUTE_BACKGROUND) >> 4;
  const int fg = (foreground < 8 ? 30 : 90) + CGA_TO_ANSI[foreground & 7];
  const int bg = 40 + CGA_TO_ANSI[background];
  char text[24];
  std::snprintf(text, sizeof text, "\x1b[0;%d;%d%sm", fg, bg, (attribute & ATTRIBUTE_BLINK) ? ";5" : "");
  return text;
}

bool terminal_is_dumb() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

char ascii_stand_in(uint8_t c) {
  switch (c) {
    case 0xB0: return '.';  // light shade
    case 0xB1: return ':';  // medium shade
    case 0xB2: return '%';  // dark shade
    case 0xDB:              // full block and its halves
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF: return '#';
    default: return 0;
  }
}

}  // namespace host
