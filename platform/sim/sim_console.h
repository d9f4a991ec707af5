// The simulated machine's console: standard output and direct console writes captured as raw
// bytes, and the text screen behind the direct screen operations.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/text_screen.h"

namespace sim {

// The simulated text screen behind the direct screen operations.
struct Screen {
  struct Cell {
    uint8_t character = ' ';
    uint8_t attribute = START_ATTRIBUTE;
  };
  Cell cells[SCREEN_ROWS][SCREEN_COLUMNS];
  uint8_t column = 1, row = 1;  // cursor, from 1
  uint8_t attribute = START_ATTRIBUTE;
  uint8_t cursor_shape = CURSOR_NORMAL;
  int text_mode_restores = 0;
  std::string echoed;                       // every echo_character, in order
  std::string row_text(uint8_t row) const;  // the 80 characters of a row (from 1)
};

class SimConsole final : public platform::Console {
 public:
  void write(const uint8_t* bytes, size_t count, platform::Origin origin) override;
  void write_direct(uint8_t byte) override;
  void flush() override {}  // captured output has no buffer
  void echo(uint8_t c) override;
  void set_background(uint8_t colour) override;
  void set_attribute(uint8_t attribute) override;
  void clear() override;
  void position(uint8_t column, uint8_t row) override;
  void write_at_cursor(const char* text) override;
  void restore_mode() override;
  void cursor_shape(uint8_t shape) override;

  std::string out;  // standard output and direct console writes, raw bytes
  Screen screen;
};

}  // namespace sim
