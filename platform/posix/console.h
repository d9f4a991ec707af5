// The PC's console on a Unix terminal: standard output, the text screen, the keyboard's terminal
// modes and the keystrokes, which the machine's turns read when the wait finds them.
//
// Standard output is written at once while it is a terminal and fully buffered otherwise. No write
// ever waits: what a terminal (stopped by Ctrl-S) or a pipe (with a slow reader) does not take at
// once stays queued, and the machine's turns push it on when the descriptor has room
// (output_waiting, poll_output, push_output); the program waits only once the queue is backed up.
// A terminal or pipe is written through a descriptor of our own opened anew on it, so the
// non-blocking mode is not shared with the shell or any other holder (where that cannot be opened,
// the descriptor itself is non-blocking until restore()); a regular file is written as it is. Our own
// texts are code page 437: their bytes from 0x80 up are shown as the Unicode characters when the
// locale's codeset is UTF-8; otherwise a terminal gets ASCII stand-ins for the block and shade
// characters, and a file or pipe the bytes themselves. Bytes the modem sent are written unchanged.
// Screen operations become ANSI sequences on the terminal (plain text with TERM=dumb); they never go
// into a redirected standard output but to the controlling terminal, or nowhere when there is none.
//
// The keyboard terminal is put in non-canonical mode without echo, with only the interrupt
// character active among the signal characters, or none while keys are inert. Where standard output
// is that terminal itself, from the start, so no key typed ahead is echoed into the output;
// otherwise only from the first key awaited on, and while keys are inert, since a pager on the same
// terminal (`mfw | less`) saves the modes it finds and puts them back when it quits. With standard output on
// a pipe, where such a pager may read, inert keys leave the terminal alone altogether (and its keys to the
// pager). The modes are given back when keys stop being inert and by restore(), but only while they are still
// the ones set here: a program that has changed them since owns them. restore() brings back the terminal's
// modes first, then the cursor and the colours found at the start, and flushes standard output; none of its
// writes waits long for a terminal that takes nothing.
#pragma once

#include <poll.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/realtime/ends.h"
#include "platform/text_screen.h"

namespace host {

// The sequences of the screen operations.
inline constexpr char SGR_RESET[] = "\x1b[0m";
inline constexpr char CLEAR_HOME[] = "\x1b[2J\x1b[H";
inline constexpr char CURSOR_HIDE[] = "\x1b[?25l";
inline constexpr char CURSOR_SHOW[] = "\x1b[?25h";

// Everything, unless the reader is gone; waits while a non-blocking descriptor is full.
void write_all(int fd, const char* bytes, size_t count);

// For the way out: what cannot go out within a short wait for room is dropped.
void write_bounded(int fd, const char* bytes, size_t count);

// A code page 437 byte as UTF-8 (1 to 3 bytes, returned in `out`); the count of bytes.
size_t cp437_to_utf8(uint8_t c, char out[3]);

// The SGR sequence for a PC text attribute: CGA colours to ANSI colours, bright foregrounds 8-15,
// blink in bit 7. The start-up attribute 0x07 is the terminal's own colours.
std::string attribute_sgr(uint8_t attribute);

// TERM=dumb: a terminal that takes no escape sequences.
bool terminal_is_dumb();

// What a code page 437 block or shade character looks like in ASCII ('#', '.', ':' and '%'); 0 for
// every other byte.
char ascii_stand_in(uint8_t c);

class Console final : public platform::Console, public realtime::ConsoleEnd {
 public:
  struct Options {
    int input_fd = 0;
    int output_fd = 1;
    std::string terminal = "/dev/tty";  // the screen when output_fd is not a terminal; "" for none
    // No escape sequences at all: colours and the cursor's shape are left out, and positions are
    // reached with line ends and blanks, so a page comes out as plain text, top to bottom.
    bool plain_screen = terminal_is_dumb();
    int error_fd = 2;  // standard error, for the error lines
  };

  explicit Console(Options options);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Standard output.
  void write(const uint8_t* bytes, size_t count, platform::Origin origin) override;
  void write_direct(uint8_t byte) override;  // flushes standard output first
  void flush() override;
  // Before a line on standard error `error_fd`: standard output flushed and written out (waiting for
  // the reader), so the order also holds in one log, and where both are terminals and standard
  // output's line is open (the progress bar), that line ended on standard error first. In a hurry
  // it waits for nobody.
  void before_error_line(int error_fd, bool in_a_hurry = false);
  void before_error_line(bool in_a_hurry) override { before_error_line(options_.error_fd, in_a_hurry); }
  // A line on standard error as it is; in a hurry, what cannot go out at once is dropped.
  void write_error(const std::string& line, bool in_a_hurry) override;

  // The output queues.
  bool output_waiting() const;    // bytes written that a descriptor has not taken yet
  bool output_backed_up() const;  // so many that the program should wait for the reader
  realtime::OutputQueue output() const override;
  // A POLLOUT entry for each descriptor with bytes waiting, into `fds` (room for two); the count.
  size_t poll_output(pollfd* fds) const;
  void push_output() override;  // writes what the descriptors take now

  // The text screen.
  void echo(uint8_t c) override;
  void set_background(uint8_t colour) override;
  void set_attribute(uint8_t attribute) override;
  void clear() override;
  void position(uint8_t column, uint8_t row) override;
  void write_at_cursor(const char* text) override;
  void restore_mode() override;
  void cursor_shape(uint8_t shape) override;

  // Keyboard modes.
  // A key is about to be awaited: the keyboard modes from now on. Where the keyboard is a terminal
  // and standard output is not, the question went where the user cannot see it: true the first time.
  bool awaiting_key() override;
  // ISIG, IXON and IXOFF off: not even the interrupt character acts, and Ctrl-S cannot stop the
  // output.
  void set_keys_inert(bool inert) override;
  // Standard input is a terminal whose foreground is another process group: reading it would stop us.
  bool input_in_background() const;
  // Keys are inert and the terminal is left to whoever reads standard output's pipe: not to be read.
  bool keys_left_alone() const { return keys_inert_ && output_pipe_ && input_terminal_; }
  // Inert keys are not worth a stop in the background, nor a pager's keys.
  bool keys_worth_reading() const override {
    return !(keys_inert_ && input_in_background()) && !keys_left_alone();
  }
  // What standard input holds now, without waiting; `ended` at its end or when it fails.
  size_t read_keys(uint8_t* keys, size_t count, bool* ended) override;

  // After the process was stopped and continued: the keyboard modes and the cursor shape again.
  void resume() override;

  // Idempotent. The modes first, then what standard output still holds, the colours and the cursor,
  // each write waiting only briefly for room (the end of a run waits for the reader beforehand
  // where it may: output_waiting).
  void restore() override;

 private:
  // Bytes on their way to one descriptor.
  struct Queue {
    int fd = -1;
    bool own = false;  // opened by us, closed with the console
    std::string pending;
    void put(const char* bytes, size_t count);
    void push();
  };

  void translate(const uint8_t* bytes, size_t count, platform::Origin origin, std::string& out) const;
  void put_stdout(const char* bytes, size_t count);
  void flush_buffer();
  void put_screen(const std::string& text);
  void plain_move(uint8_t column, uint8_t row, std::string& out);
  Queue* screen();  // nullptr: no screen
  void show_attribute(std::string& out);
  void apply_keyboard_modes();  // only while in the terminal's foreground
  void give_modes_back();       // the modes found at the start, unless another program changed ours
  // A key is awaited, or keys are inert on a terminal that no pager may share.
  bool modes_wanted() const { return keys_from_start_ || keys_awaited_ || (keys_inert_ && !output_pipe_); }
  bool in_foreground() const;

  Options options_;
  bool output_terminal_ = false;
  bool output_pipe_ = false;
  bool utf8_ = false;
  std::vector<char> buffer_;  // standard output while it is not a terminal
  Queue out_;                 // standard output, and the screen while that is a terminal
  int shared_flags_ = -1;     // output_fd's own flags, to give back, when it had to be made non-blocking
  Queue terminal_;            // the screen when standard output is not a terminal
  bool terminal_tried_ = false;

  uint8_t attribute_ = START_ATTRIBUTE;        // for later screen writes
  uint8_t shown_attribute_ = START_ATTRIBUTE;  // what the terminal draws with now
  bool cursor_hidden_ = false;

  bool stand_ins_ = false;         // a terminal whose locale is not UTF-8: ASCII for blocks and shades
  bool stdout_line_open_ = false;  // the last byte on standard output was not a line end
  uint8_t plain_row_ = 1, plain_column_ = 1;  // where plain text has got to on the screen

  bool input_terminal_ = false;
  termios saved_modes_{};
  bool keys_inert_ = false;
  bool keys_awaited_ = false;     // a key has been awaited: the keyboard modes are wanted
  bool keys_from_start_ = false;  // standard output is the keyboard's terminal: the modes are ours throughout
  bool modes_changed_ = false;
  termios applied_modes_{};  // the modes as the terminal took them from us
  bool question_elsewhere_found_ = false;
  bool stdout_written_ = false;  // anything on standard output yet
};

}  // namespace host
