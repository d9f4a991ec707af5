/*
 * Serves the PC's console on Windows: standard output, the text screen and the keys. Standard
 * output is written at once to a console and gathered in a buffer for a pipe or file; the screen
 * is driven through console API calls on a screen handle; keys come from console events or from a
 * reader thread. The constructor keeps the code page, colours, cursor and input mode it finds and
 * switches to code page 437; restore puts them back. Buffered output is flushed before anything
 * goes to the screen directly, so the two keep their order.
 */
#include "platform/win/console.h"

#include <cstring>

#include "platform/platform.h"

namespace win {

namespace {

constexpr UINT CODE_PAGE_437 = 437;
constexpr size_t OUTPUT_BUFFER_LIMIT = 4096;  // redirected standard output is flushed beyond this

// GetConsoleMode succeeds only on a console handle, so pipes, files and a missing handle all count
// as no console.
bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

}  // namespace

Console::Console() {
  output_ = GetStdHandle(STD_OUTPUT_HANDLE);
  output_console_ = is_console(output_);
  if (output_console_) {
    screen_ = output_;
  } else {
    // With standard output redirected, CONOUT$ still reaches the process's console when it has
    // one, so screen operations keep working; a handle that opens but is no console is closed at
    // once.
    HANDLE conout = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (is_console(conout)) {
      screen_ = conout;
      own_screen_ = true;
    } else if (conout != INVALID_HANDLE_VALUE) {
      CloseHandle(conout);
    }
  }
  // The old code page is kept for restore before 437 is set; saved_attribute_ stays
  // START_ATTRIBUTE when the buffer info cannot be read.
  if (screen_ != INVALID_HANDLE_VALUE) {
    saved_code_page_ = GetConsoleOutputCP();
    SetConsoleOutputCP(CODE_PAGE_437);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(screen_, &info)) saved_attribute_ = info.wAttributes;
    GetConsoleCursorInfo(screen_, &saved_cursor_);
  }

  input_ = GetStdHandle(STD_INPUT_HANDLE);
  console_input_ = is_console(input_);
  if (console_input_) {
    GetConsoleMode(input_, &saved_input_mode_);
    // Console input loses line editing and echo at once, while Ctrl-C stays a signal until keys
    // are made inert.
    set_keys_inert(false);
  } else {
    // A manual-reset event: it stays signalled while piped keys or the input's end wait, and
    // read_keys resets it. With no input handle at all the input has ended from the start, so the
    // event is set for good.
    keys_ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (input_ == INVALID_HANDLE_VALUE || input_ == nullptr) {
      piped_end_ = true;
      SetEvent(keys_ready_);
    } else {
      // A blocking read of a pipe cannot be waited on with the rest: a thread does it.
      reader_ = std::thread([this] { read_piped_input(); });
      reader_.detach();
    }
  }
}

Console::~Console() {
  restore();
  if (own_screen_) CloseHandle(screen_);
  // The reader thread may still be blocked in its read; it owns nothing that goes away here but
  // the event, which is left for the process's end.
}

// ---- Standard output -----------------------------------------------------------------------------

void Console::put(HANDLE handle, const char* bytes, size_t count) {
  // Only writes to standard output on a console track whether the last byte left a line open,
  // which before_error_line relies on. The loop goes on after partial writes and gives up on a
  // failure or on a write of nothing.
  if (handle == output_ && output_console_ && count > 0) line_open_ = bytes[count - 1] != '\n';
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, static_cast<DWORD>(count), &written, nullptr) || written == 0) return;
    bytes += written;
    count -= written;
  }
}

// Code page 437 on the console: every byte shows as it is, whatever its origin.
void Console::write(const uint8_t* bytes, size_t count, platform::Origin) {
  const char* text = reinterpret_cast<const char*>(bytes);
  if (output_console_) {
    put(output_, text, count);
    return;
  }
  // Redirected output goes out in pieces of at least OUTPUT_BUFFER_LIMIT bytes; flush sends
  // whatever is left.
  buffer_.insert(buffer_.end(), text, text + count);
  if (buffer_.size() >= OUTPUT_BUFFER_LIMIT) flush();
}

void Console::write_direct(uint8_t byte) {
  // Flushing first keeps buffered standard output ahead of this byte.
  flush();
  const char c = static_cast<char>(byte);
  if (screen_ != INVALID_HANDLE_VALUE) {
    if (output_console_) line_open_ = c != '\n';
    screen_write(&c, 1);
  } else {
    put(output_, &c, 1);
  }
}

void Console::flush() {
  if (buffer_.empty()) return;
  put(output_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

// An error line on the console the output shares begins on a line of its own: a progress bar's
// line is ended first, as on Linux.
void Console::before_error_line(bool) {
  flush();
  // The line break is added only when standard error is a console as well, where the error would
  // otherwise follow the open line.
  if (line_open_ && is_console(GetStdHandle(STD_ERROR_HANDLE))) put(output_, "\n", 1);
}

void Console::write_error(const std::string& line, bool) {
  put(GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size());
}

// ---- The text screen -----------------------------------------------------------------------------

void Console::screen_write(const char* bytes, size_t count) {
  if (screen_ == INVALID_HANDLE_VALUE) return;
  // The current attribute is set before each write, so set_attribute and set_background take
  // effect from the next character.
  SetConsoleTextAttribute(screen_, attribute_);
  DWORD written = 0;
  WriteConsoleA(screen_, bytes, static_cast<DWORD>(count), &written, nullptr);
}

void Console::echo(uint8_t c) {
  flush();
  const char ch = static_cast<char>(c);
  screen_write(&ch, 1);
}

void Console::set_background(uint8_t colour) { attribute_ = with_background(attribute_, colour); }

void Console::set_attribute(uint8_t attribute) { attribute_ = attribute; }

void Console::clear() {
  if (screen_ == INVALID_HANDLE_VALUE) return;
  flush();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen_, &info)) return;
  const COORD top_left{info.srWindow.Left, info.srWindow.Top};
  // The window's rows times the buffer's full width. For an 80-column buffer with a window from
  // row 0 to row 24, 2000 cells from the window's top-left are blanked with the current attribute.
  const DWORD cells =
      static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1);
  DWORD done = 0;
  FillConsoleOutputCharacterA(screen_, ' ', cells, top_left, &done);
  FillConsoleOutputAttribute(screen_, attribute_, cells, top_left, &done);
  SetConsoleCursorPosition(screen_, top_left);
}

void Console::position(uint8_t column, uint8_t row) {
  if (screen_ == INVALID_HANDLE_VALUE) return;
  // Column and row count from 1 within the visible window, and values outside the PC screen are
  // ignored. Column 1, row 1 lands on the window's top-left cell.
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen_, &info)) return;
  const COORD at{static_cast<SHORT>(info.srWindow.Left + column - 1),
                 static_cast<SHORT>(info.srWindow.Top + row - 1)};
  SetConsoleCursorPosition(screen_, at);
}

void Console::write_at_cursor(const char* text) {
  flush();
  screen_write(text, std::strlen(text));
}

void Console::restore_mode() {
  // Setting the video mode on the PC clears the screen and leaves the start-up colours.
  attribute_ = static_cast<uint8_t>(saved_attribute_);
  clear();
}

void Console::cursor_shape(uint8_t shape) {
  if (screen_ == INVALID_HANDLE_VALUE) return;
  CONSOLE_CURSOR_INFO cursor = saved_cursor_;
  // A dwSize of 0 means the cursor info was never read; 25 gives the console a valid size, which
  // must lie between 1 and 100.
  if (cursor.dwSize == 0) cursor.dwSize = 25;
  cursor.bVisible = shape != CURSOR_HIDDEN;
  SetConsoleCursorInfo(screen_, &cursor);
}

// ---- Keyboard ------------------------------------------------------------------------------------

void Console::read_piped_input() {
  for (;;) {
    uint8_t bytes[256];
    DWORD got = 0;
    // A failed read or a read of zero bytes ends the input for good. The event is set under the
    // lock either way, so a waiter sees either the bytes or the end.
    const bool ok = ReadFile(input_, bytes, sizeof bytes, &got, nullptr) && got > 0;
    std::lock_guard<std::mutex> lock(keys_mutex_);
    if (ok) {
      piped_keys_.insert(piped_keys_.end(), bytes, bytes + got);
    } else {
      piped_end_ = true;
    }
    SetEvent(keys_ready_);
    if (!ok) return;
  }
}

size_t Console::read_keys(uint8_t* keys, size_t count, bool* ended) {
  size_t n = 0;
  if (!console_input_) {
    std::lock_guard<std::mutex> lock(keys_mutex_);
    while (n < count && !piped_keys_.empty()) {
      keys[n++] = piped_keys_.front();
      piped_keys_.pop_front();
    }
    *ended = piped_end_ && piped_keys_.empty();
    // The reset happens under the lock, only with nothing queued and the end not reached, so the
    // reader cannot add bytes between the check and the reset. Once the input has ended, the event
    // stays signalled.
    if (piped_keys_.empty() && !piped_end_) ResetEvent(keys_ready_);
    return n;
  }
  *ended = false;
  DWORD waiting = 0;
  if (!GetNumberOfConsoleInputEvents(input_, &waiting) || waiting == 0) return 0;
  INPUT_RECORD records[32];
  DWORD got = 0;
  // At most as many records as there is room for keys, an extended key taking two.
  const DWORD want = static_cast<DWORD>(count / 2 < 32 ? count / 2 : 32);
  if (want == 0 || !ReadConsoleInputA(input_, records, want, &got)) return 0;
  for (DWORD i = 0; i < got; ++i) {
    const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    if (records[i].EventType != KEY_EVENT || !key.bKeyDown) continue;
    // Modifier keys pressed alone give nothing; any other key without a character gives 0 followed
    // by its scan code.
    const uint8_t c = static_cast<uint8_t>(key.uChar.AsciiChar);
    if (c != 0) {
      keys[n++] = c;
    } else if (key.wVirtualKeyCode != VK_SHIFT && key.wVirtualKeyCode != VK_CONTROL &&
               key.wVirtualKeyCode != VK_MENU && key.wVirtualKeyCode != VK_CAPITAL) {
      keys[n++] = 0;  // an extended key: 0, then its scan code
      keys[n++] = static_cast<uint8_t>(key.wVirtualScanCode);
    }
  }
  return n;
}

void Console::set_keys_inert(bool inert) {
  keys_inert_ = inert;
  if (!console_input_) return;
  // Line input, echo and quick edit are always off, and ENABLE_EXTENDED_FLAGS is needed for
  // clearing the quick edit bit to take effect. Without ENABLE_PROCESSED_INPUT, Ctrl-C arrives as
  // a key event rather than as a control signal.
  DWORD mode = saved_input_mode_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                       ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE);
  mode |= ENABLE_EXTENDED_FLAGS;
  if (!inert) mode |= ENABLE_PROCESSED_INPUT;
  SetConsoleMode(input_, mode);
}

void Console::restore() {
  // The flag makes any later call do nothing, whether it comes from the destructor or from the
  // console control handler.
  if (restored_) return;
  restored_ = true;
  flush();
  if (screen_ != INVALID_HANDLE_VALUE) {
    SetConsoleTextAttribute(screen_, saved_attribute_);
    // A cursor size or code page of zero means the value was never read, so it is left as it is.
    if (saved_cursor_.dwSize != 0) SetConsoleCursorInfo(screen_, &saved_cursor_);
    if (saved_code_page_ != 0) SetConsoleOutputCP(saved_code_page_);
  }
  if (console_input_) SetConsoleMode(input_, saved_input_mode_);
}

}  // namespace win
