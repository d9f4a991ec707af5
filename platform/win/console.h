// The PC's console on Windows: standard output, the text screen through the console API, and the
// keyboard.
//
// Standard output is written at once while it is a console and fully buffered otherwise (a pipe,
// a file). The console shows code page 437, so our texts and the modem's bytes are written as they
// are. Screen operations act on the console, through standard output when it is one, else through
// CONOUT$; without a console they do nothing. PC text attributes are the console's own attributes
// (bit 7 shows as a bright background rather than blinking).
//
// Keys: from a console, its key-down events (a waitable handle); from a pipe or a file, the bytes
// read by a thread of its own, as on Linux. Ctrl-C and Ctrl-Break reach the machine through its
// console control handler, not as keys, unless keys are inert. restore() brings back the code page,
// the console's modes, the colours and the cursor found at the start, and flushes standard output.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/realtime/ends.h"
#include "platform/text_screen.h"

namespace win {

class Console final : public platform::Console, public realtime::ConsoleEnd {
 public:
  Console();
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Standard output.
  void write(const uint8_t* bytes, size_t count, platform::Origin origin) override;
  void write_direct(uint8_t byte) override;  // flushes standard output first
  void flush() override;
  void before_error_line(bool) override;
  void write_error(const std::string& line, bool in_a_hurry) override;

  // The text screen.
  void echo(uint8_t c) override;
  void set_background(uint8_t colour) override;
  void set_attribute(uint8_t attribute) override;
  void clear() override;
  void position(uint8_t column, uint8_t row) override;
  void write_at_cursor(const char* text) override;
  void restore_mode() override;
  void cursor_shape(uint8_t shape) override;

  // Keyboard. key_handle is signalled while keys (or the input's end) may wait; read_keys gives
  // the keys read so far and sets `ended` once no key can come any more.
  HANDLE key_handle() const { return console_input_ ? input_ : keys_ready_; }
  size_t read_keys(uint8_t* keys, size_t count, bool* ended) override;
  void set_keys_inert(bool inert) override;  // Ctrl-C is then an ordinary keystroke, dropped with the rest
  bool keys_inert() const { return keys_inert_.load(); }  // for the console control handler's thread

  void restore() override;  // idempotent

 private:
  void put(HANDLE handle, const char* bytes, size_t count);
  void screen_write(const char* bytes, size_t count);
  void read_piped_input();

  HANDLE output_ = INVALID_HANDLE_VALUE;
  bool output_console_ = false;
  bool line_open_ = false;                // the console's last character was not a line end
  std::vector<char> buffer_;              // standard output while it is not a console
  HANDLE screen_ = INVALID_HANDLE_VALUE;  // a console screen buffer, or none
  bool own_screen_ = false;               // CONOUT$, opened here
  UINT saved_code_page_ = 0;
  WORD saved_attribute_ = START_ATTRIBUTE;
  CONSOLE_CURSOR_INFO saved_cursor_{};
  uint8_t attribute_ = START_ATTRIBUTE;

  HANDLE input_ = INVALID_HANDLE_VALUE;
  bool console_input_ = false;
  DWORD saved_input_mode_ = 0;
  // Piped input: the reader thread's bytes.
  HANDLE keys_ready_ = nullptr;
  std::mutex keys_mutex_;
  std::deque<uint8_t> piped_keys_;
  bool piped_end_ = false;
  std::thread reader_;

  std::atomic<bool> keys_inert_{false};
  bool restored_ = false;
};

}  // namespace win
