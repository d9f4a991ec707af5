#include "platform/host/console.h"

#include "platform/host/fault_rescue.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

constexpr size_t OUTPUT_BUFFER = 4096;
// Queued output beyond which the program waits for the reader: a few of standard output's buffers.
constexpr size_t QUEUE_LIMIT = 4 * OUTPUT_BUFFER;
// How long a write on the way out may wait for room before the rest of it is dropped.
constexpr int EXIT_WRITE_PATIENCE_MS = 250;

const char SGR_RESET[] = "\x1b[0m";
const char CLEAR_HOME[] = "\x1b[2J\x1b[H";
const char CURSOR_HIDE[] = "\x1b[?25l";
const char CURSOR_SHOW[] = "\x1b[?25h";

bool locale_is_utf8() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current ? current : "C";
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  return utf8;
}

// Writes until everything is out or the reader is gone; a wait for room on a non-blocking
// descriptor lasts at most `patience_ms` (-1: no limit), after which the rest is dropped.
void write_waiting(int fd, const char* bytes, size_t count, int patience_ms) {
  while (count > 0 && fd >= 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, patience_ms) == 0) return;
    } else {
      return;
    }
  }
}

// Whether a write to `fd` can wait on somebody else: a terminal (stopped by Ctrl-S) or a pipe (a
// slow reader). A regular file does not hold a writer up.
bool same_terminal(int a, int b) {
  struct stat first {
  }, second{};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && S_ISCHR(first.st_mode) &&
         first.st_rdev == second.st_rdev;
}

bool may_hold_writer_up(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

// A descriptor of our own on what `fd` leads to, opened non-blocking: O_NONBLOCK on `fd` itself
// would be shared with every holder of its open file, the shell among them, and outlive us if we
// were killed. -1 when it cannot be opened (no /proc; another user's terminal after su).
int open_nonblocking_twin(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

void write_all(int fd, const char* bytes, size_t count) { write_waiting(fd, bytes, count, -1); }

// The descriptor is made non-blocking for the call (its flags are shared with whoever else holds the
// terminal, so they are put back): a stopped terminal or a reader that has gone quiet cannot hold up
// the end of the run.
void write_bounded(int fd, const char* bytes, size_t count) {
  if (fd < 0 || count == 0) return;
  const int flags = fcntl(fd, F_GETFL);
  const bool made_nonblocking =
      flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  write_waiting(fd, bytes, count, EXIT_WRITE_PATIENCE_MS);
  if (made_nonblocking) (void)fcntl(fd, F_SETFL, flags);
}

Console::Console(Options options) : options_(std::move(options)) {
  output_terminal_ = isatty(options_.output_fd) == 1;
  struct stat st {};
  output_pipe_ = fstat(options_.output_fd, &st) == 0 && S_ISFIFO(st.st_mode);
  out_.fd = options_.output_fd;
  if (may_hold_writer_up(out_.fd)) {
    const int twin = open_nonblocking_twin(out_.fd);
    const int flags = twin < 0 ? fcntl(out_.fd, F_GETFL) : -1;
    if (twin >= 0) {
      out_.fd = twin;
      out_.own = true;
    } else if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(out_.fd, F_SETFL, flags | O_NONBLOCK) == 0) {
      shared_flags_ = flags;  // no twin: the shared descriptor waits for nobody until restore()
    }
  }
  utf8_ = locale_is_utf8();
  stand_ins_ = output_terminal_ && !utf8_;
  input_terminal_ = isatty(options_.input_fd) == 1 && tcgetattr(options_.input_fd, &saved_modes_) == 0;
  // Keys typed ahead would be echoed into the middle of our output: where that output is the
  // keyboard's own terminal, no pager can share it, and the modes are ours from the start.
  keys_from_start_ =
      input_terminal_ && output_terminal_ && same_terminal(options_.input_fd, options_.output_fd);
  if (keys_from_start_) apply_keyboard_modes();
}

// Changing a terminal's modes from the background stops the process (SIGTTOU), and reading it
// does too (SIGTTIN): a background run leaves the terminal alone until it is brought forward.
// A terminal that is not our controlling one (tcgetpgrp fails) cannot stop us.
bool Console::in_foreground() const {
  const pid_t foreground = tcgetpgrp(options_.input_fd);
  return foreground < 0 || foreground == getpgrp();
}

bool Console::input_in_background() const { return input_terminal_ && !in_foreground(); }

Console::~Console() {
  restore();
  for (Queue* q : {&out_, &terminal_}) {
    if (q->own) ::close(q->fd);
  }
}

// ---- The output queues ---------------------------------------------------------------------------

void Console::Queue::put(const char* bytes, size_t count) {
  pending.append(bytes, count);
  push();
}

void Console::Queue::push() {
  size_t taken = 0;
  while (taken < pending.size() && fd >= 0) {
    const ssize_t n = ::write(fd, pending.data() + taken, pending.size() - taken);
    if (n > 0) {
      taken += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      taken = pending.size();  // the reader is gone: nothing will be taken any more
    }
  }
  pending.erase(0, taken);
}

bool Console::output_waiting() const { return !out_.pending.empty() || !terminal_.pending.empty(); }

bool Console::output_backed_up() const {
  return out_.pending.size() + terminal_.pending.size() > QUEUE_LIMIT;
}

size_t Console::poll_output(pollfd* fds) const {
  size_t count = 0;
  for (const Queue* q : {&out_, &terminal_}) {
    if (!q->pending.empty()) fds[count++] = {q->fd, POLLOUT, 0};
  }
  return count;
}

void Console::push_output() {
  out_.push();
  terminal_.push();
}

// ---- Standard output -----------------------------------------------------------------------------

void Console::translate(const uint8_t* bytes, size_t count, platform::Origin origin, std::string& out) const {
  const bool own = origin == platform::Origin::own_text;
  for (size_t i = 0; i < count; ++i) {
    const char stand_in = own && stand_ins_ ? ascii_stand_in(bytes[i]) : 0;
    if (own && utf8_ && bytes[i] >= 0x80) {
      char utf8[3];
      out.append(utf8, cp437_to_utf8(bytes[i], utf8));
    } else if (stand_in != 0) {
      out.push_back(stand_in);
    } else {
      out.push_back(static_cast<char>(bytes[i]));
    }
  }
}

void Console::put_stdout(const char* bytes, size_t count) {
  if (count > 0) stdout_line_open_ = bytes[count - 1] != '\n';
  stdout_written_ = stdout_written_ || count > 0;
  if (output_terminal_) {
    out_.put(bytes, count);
    return;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  if (buffer_.size() >= OUTPUT_BUFFER) flush_buffer();
}

void Console::flush_buffer() {
  if (buffer_.empty()) return;
  out_.put(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void Console::write(const uint8_t* bytes, size_t count, platform::Origin origin) {
  std::string text;
  translate(bytes, count, origin, text);
  put_stdout(text.data(), text.size());
}

void Console::write_direct(uint8_t byte) {
  std::string text;
  translate(&byte, 1, platform::Origin::own_text, text);
  flush_buffer();
  out_.put(text.data(), text.size());
  if (!text.empty()) stdout_line_open_ = text.back() != '\n';
}

void Console::flush() { flush_buffer(); }

void Console::before_error_line(int error_fd, bool in_a_hurry) {
  if (!in_a_hurry) {
    flush_buffer();
    for (Queue* q : {&out_, &terminal_}) {
      write_all(q->fd, q->pending.data(), q->pending.size());
      q->pending.clear();
    }
  }
  if (output_terminal_ && stdout_line_open_ && isatty(error_fd) == 1) {
    write_bounded(error_fd, "\n", 1);
    stdout_line_open_ = false;
  }
}

void Console::write_error(const std::string& line, bool in_a_hurry) {
  if (in_a_hurry) {
    write_bounded(options_.error_fd, line.data(), line.size());
  } else {
    write_all(options_.error_fd, line.data(), line.size());
  }
}

// ---- The text screen -----------------------------------------------------------------------------

Console::Queue* Console::screen() {
  if (output_terminal_) return &out_;
  if (!terminal_tried_) {
    terminal_tried_ = true;
    if (!options_.terminal.empty()) {
      terminal_.fd = ::open(options_.terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      terminal_.own = terminal_.fd >= 0;
    }
  }
  return terminal_.own ? &terminal_ : nullptr;
}

void Console::put_screen(const std::string& text) {
  if (Queue* q = screen()) q->put(text.data(), text.size());
}

void Console::show_attribute(std::string& out) {
  if (options_.plain_screen || attribute_ == shown_attribute_) return;
  out += attribute_sgr(attribute_);
  shown_attribute_ = attribute_;
}

// Plain text cannot go back: a position above or left of the last text starts a new line.
void Console::plain_move(uint8_t column, uint8_t row, std::string& out) {
  if (row > plain_row_) {
    out.append(row - plain_row_, '\n');
    plain_column_ = 1;
  } else if (row < plain_row_ || column < plain_column_) {
    out += '\n';
    plain_column_ = 1;
  }
  plain_row_ = row;
  out.append(column - plain_column_, ' ');
  plain_column_ = column;
}

void Console::echo(uint8_t c) {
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
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  if (options_.plain_screen) {
    std::string out;
    plain_move(column, row, out);
    put_screen(out);
    return;
  }
  char out[16];
  std::snprintf(out, sizeof out, "\x1b[%u;%uH", static_cast<unsigned>(row), static_cast<unsigned>(column));
  put_screen(out);
}

void Console::write_at_cursor(const char* text) {
  std::string out;
  show_attribute(out);
  const size_t length = std::strlen(text);
  translate(reinterpret_cast<const uint8_t*>(text), length, platform::Origin::own_text, out);
  plain_column_ = static_cast<uint8_t>(std::min<size_t>(plain_column_ + length, SCREEN_COLUMNS + 1));
  put_screen(out);
}

void Console::restore_mode() {
  // Setting the video mode on the PC clears the screen and leaves the start-up colours.
  attribute_ = START_ATTRIBUTE;
  shown_attribute_ = START_ATTRIBUTE;
  if (options_.plain_screen) {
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
  rescue_cursor(cursor_hidden_ && q != nullptr ? q->fd : -1);
}

// ---- Keyboard modes ------------------------------------------------------------------------------

void Console::awaiting_key(int error_fd) {
  if (!input_terminal_) return;
  if (!keys_awaited_) {
    keys_awaited_ = true;
    apply_keyboard_modes();
  }
  if (output_terminal_ || !stdout_written_ || question_hint_told_) return;
  question_hint_told_ = true;
  const char hint[] =
      "mfw: the question went to standard output, which is not this terminal; mfw waits for your answer "
      "(Y or N) from the keyboard\n";
  write_all(error_fd, hint, sizeof hint - 1);
}

void Console::apply_keyboard_modes() {
  termios t = saved_modes_;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  if (keys_inert_) {
    // Ctrl-S would stop our output with the main line inside a write, and the modem's line with
    // it: while keys are inert the terminal's own flow control is off too, and they are keys.
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  } else {
    t.c_lflag |= ISIG;
  }
  // Enter gives a carriage return, as on the PC keyboard.
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  // A turn reads only once poll() reports a key, so one byte is enough.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (!in_foreground()) return;
  if (tcsetattr(options_.input_fd, TCSANOW, &t) == 0 && tcgetattr(options_.input_fd, &applied_modes_) == 0) {
    modes_changed_ = true;
    rescue_terminal(options_.input_fd, saved_modes_, applied_modes_);
  }
}

// Keys stop being inert when the keyboard lock goes, near the end of the run: the terminal is given
// back then, not at the exit, which may come long after (a slow reader of standard output).
void Console::set_keys_inert(bool inert) {
  if (!input_terminal_ || inert == keys_inert_) return;
  keys_inert_ = inert;
  keys_awaited_ = false;  // the answer, if a key was awaited, is in
  if (modes_wanted()) {
    apply_keyboard_modes();
  } else {
    give_modes_back();
  }
}

namespace {
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}
}  // namespace

// A pager that started meanwhile has put its own modes in, and will put back what it found when it
// quits: overwriting its modes now would leave it, and then the shell, with ours.
void Console::give_modes_back() {
  if (!modes_changed_) return;
  modes_changed_ = false;
  forget_terminal(options_.input_fd);
  termios now{};
  if (tcgetattr(options_.input_fd, &now) != 0 || !same_modes(now, applied_modes_)) return;
  // Put back even from the background (sent there while stopped): with SIGTTOU blocked the
  // terminal takes the modes instead of stopping us on the way out.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  (void)tcsetattr(options_.input_fd, TCSANOW, &saved_modes_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ---- Restore -------------------------------------------------------------------------------------

// The modes first: they cost no output, and they are what leaves a shell unusable.
void Console::restore() {
  give_modes_back();
  flush_buffer();
  std::string out;
  if (shown_attribute_ != START_ATTRIBUTE) out += SGR_RESET;
  if (cursor_hidden_) out += CURSOR_SHOW;
  shown_attribute_ = START_ATTRIBUTE;
  if (cursor_hidden_) rescue_cursor(-1);
  cursor_hidden_ = false;
  if (!out.empty()) {
    if (Queue* q = screen()) q->pending += out;
  }
  for (Queue* q : {&out_, &terminal_}) {
    write_bounded(q->fd, q->pending.data(), q->pending.size());
    q->pending.clear();
  }
  if (shared_flags_ >= 0) (void)fcntl(out_.fd, F_SETFL, shared_flags_);
  shared_flags_ = -1;
}

// A shell that got the terminal while we were stopped has put its own modes in; the cursor it
// leaves as it likes.
void Console::resume() {
  if (input_terminal_ && modes_wanted()) apply_keyboard_modes();
  if (cursor_hidden_) put_screen(CURSOR_HIDE);
}

}  // namespace host
