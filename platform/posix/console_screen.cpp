// The PC's text screen on a terminal: ANSI sequences, or plain text on a terminal that takes none.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/posix/console.h"
#include "platform/posix/fault_rescue.h"
#include "platform/posix/system_calls.h"

namespace host {

// Standard output itself when it is a terminal; otherwise the configured terminal, opened once on
// the first screen write. A failed open or an empty path is remembered, so later calls return
// nullptr without trying again.
Console::Queue* Console::screen() {
  if (output_terminal_) return &out_;
  if (!terminal_tried_) {
    terminal_tried_ = true;
    if (!options_.terminal.empty()) {
      terminal_.fd =
          system_calls.open(options_.terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
      // `own` marks both that a screen exists and that the console closes the descriptor.
      terminal_.own = terminal_.fd >= 0;
    }
  }
  return terminal_.own ? &terminal_ : nullptr;
}

void Console::put_screen(const std::string& text) {
  if (Queue* q = screen()) q->put(text.data(), text.size());
}

void Console::show_attribute(std::string& out) {
  // No sequence is sent while the terminal already draws with this attribute, so repeated writes
  // in one colour add no bytes.
  if (options_.plain_screen || attribute_ == shown_attribute_) return;
  out += attribute_sgr(attribute_);
  shown_attribute_ = attribute_;
}

// Plain text cannot go back: a position above or left of the last text starts a new line.
void Console::plain_move(uint8_t column, uint8_t row, std::string& out) {
  // From row 3, column 10, moving to row 5, column 4 gives two line ends, then three blanks.
  // Moving to row 3, column 2 gives one line end, then one blank.
  if (row > plain_row_) {
    out.append(row - plain_row_, '\n');
    plain_column_ = 1;
  } else if (row < plain_row_ || column < plain_column_) {
    out += '\n';
    plain_column_ = 1;
  }
  plain_row_ = row;
  // `column` is never below `plain_column_` here, because a smaller column has just reset it to 1.
  out.append(column - plain_column_, ' ');
  plain_column_ = column;
}

void Console::echo(uint8_t c) {
  // One column is counted even when the byte becomes three UTF-8 bytes.
  ++plain_column_;
  std::string out;
  show_attribute(out);
  translate(&c, 1, platform::Origin::own_text, out);
  put_screen(out);
}

void Console::set_background(uint8_t colour) { attribute_ = with_background(attribute_, colour); }

void Console::set_attribute(uint8_t attribute) { attribute_ = attribute; }

void Console::clear() {
  std::string out;
  if (options_.plain_screen) {
    if (plain_column_ != 1) out += '\n';
    plain_row_ = plain_column_ = 1;
  } else {
    show_attribute(out);
    out += CLEAR_HOME;
  }
  put_screen(out);
}

void Console::position(uint8_t column, uint8_t row) {
  // A position off the screen is dropped whole.
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  if (options_.plain_screen) {
    std::string out;
    plain_move(column, row, out);
    put_screen(out);
    return;
  }
  char out[16];
  // The sequence takes the row first, and both are 1-based, as the checked ranges are.
  std::snprintf(out, sizeof out, "\x1b[%u;%uH", static_cast<unsigned>(row), static_cast<unsigned>(column));
  put_screen(out);
}

void Console::write_at_cursor(const char* text) {
  std::string out;
  show_attribute(out);
  const size_t length = std::strlen(text);
  translate(reinterpret_cast<const uint8_t*>(text), length, platform::Origin::own_text, out);
  // The column is capped one past the last column, so a long text cannot wrap the uint8_t.
  plain_column_ = static_cast<uint8_t>(std::min<size_t>(plain_column_ + length, SCREEN_COLUMNS + 1));
  put_screen(out);
}

void Console::restore_mode() {
  // Setting the video mode on the PC clears the screen and leaves the start-up colours.
  attribute_ = START_ATTRIBUTE;
  shown_attribute_ = START_ATTRIBUTE;
  if (options_.plain_screen) {
    // A line end is written only if the last line is open; the position then counts as the top
    // left.
    if (plain_column_ != 1) put_screen("\n");
    plain_row_ = plain_column_ = 1;
    return;
  }
  put_screen(std::string(SGR_RESET) + CLEAR_HOME);
}

void Console::cursor_shape(uint8_t shape) {
  if (options_.plain_screen) return;
  cursor_hidden_ = shape == CURSOR_HIDDEN;
  put_screen(cursor_hidden_ ? CURSOR_HIDE : CURSOR_SHOW);
  Queue* q = screen();
  // While the cursor is hidden, the screen's descriptor goes to rescue_cursor; otherwise it gets
  // -1.
  rescue_cursor(cursor_hidden_ && q != nullptr ? q->fd : -1);
}

}  // namespace host
