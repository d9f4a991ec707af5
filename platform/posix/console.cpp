#include "platform/posix/console.h"

#include "platform/posix/fault_rescue.h"
#include "platform/posix/system_calls.h"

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
    const ssize_t n = system_calls.write(fd, bytes, count);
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
  return system_calls.fstat(a, &first) == 0 && system_calls.fstat(b, &second) == 0 &&
         S_ISCHR(first.st_mode) && first.st_rdev == second.st_rdev;
}

bool may_hold_writer_up(int fd) {
  struct stat st {};
  return fd >= 0 && system_calls.fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

// A descriptor of our own on what `fd` leads to, opened non-blocking: O_NONBLOCK on `fd` itself
// would be shared with every holder of its open file, the shell among them, and outlive us if we
// were killed. -1 when it cannot be opened (no /proc; another user's terminal after su).
int open_nonblocking_twin(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return system_calls.open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
}

}  // namespace

void write_all(int fd, const char* bytes, size_t count) { write_waiting(fd, bytes, count, -1); }

// The descriptor is made non-blocking for the call (its flags are shared with whoever else holds the
// terminal, so they are put back): a stopped terminal or a reader that has gone quiet cannot hold up
// the end of the run.
void write_bounded(int fd, const char* bytes, size_t count) {
  if (fd < 0 || count == 0) return;
  const int flags = system_calls.fcntl(fd, F_GETFL, 0);
  const bool made_nonblocking =
      flags >= 0 && (flags & O_NONBLOCK) == 0 && system_calls.fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  write_waiting(fd, bytes, count, EXIT_WRITE_PATIENCE_MS);
  if (made_nonblocking) (void)system_calls.fcntl(fd, F_SETFL, flags);
}

Console::Console(Options options) : options_(std::move(options)) {
  output_terminal_ = system_calls.isatty(options_.output_fd) == 1;
  struct stat st {};
  output_pipe_ = system_calls.fstat(options_.output_fd, &st) == 0 && S_ISFIFO(st.st_mode);
  out_.fd = options_.output_fd;
  if (may_hold_writer_up(out_.fd)) {
    const int twin = open_nonblocking_twin(out_.fd);
    const int flags = twin < 0 ? system_calls.fcntl(out_.fd, F_GETFL, 0) : -1;
    if (twin >= 0) {
      out_.fd = twin;
      out_.own = true;
    } else if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
               system_calls.fcntl(out_.fd, F_SETFL, flags | O_NONBLOCK) == 0) {
      shared_flags_ = flags;  // no twin: the shared descriptor waits for nobody until restore()
    }
  }
  utf8_ = locale_is_utf8();
  stand_ins_ = output_terminal_ && !utf8_;
  input_terminal_ = system_calls.isatty(options_.input_fd) == 1 &&
                    system_calls.tcgetattr(options_.input_fd, &saved_modes_) == 0;
  // Keys typed ahead would be echoed into the middle of our output: where that output is the
  // keyboard's own terminal, no pager can share it, and the modes are ours from the start.
  keys_from_start_ =
      input_terminal_ && output_terminal_ && same_terminal(options_.input_fd, options_.output_fd);
  if (keys_from_start_) apply_keyboard_modes();
}

Console::~Console() {
  restore();
  for (Queue* q : {&out_, &terminal_}) {
    if (q->own) system_calls.close(q->fd);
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
    const ssize_t n = system_calls.write(fd, pending.data() + taken, pending.size() - taken);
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

realtime::OutputQueue Console::output() const {
  if (output_backed_up()) return realtime::OutputQueue::backed_up;
  return output_waiting() ? realtime::OutputQueue::waiting : realtime::OutputQueue::empty;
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
  if (output_terminal_ && stdout_line_open_ && system_calls.isatty(error_fd) == 1) {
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
  if (shared_flags_ >= 0) (void)system_calls.fcntl(out_.fd, F_SETFL, shared_flags_);
  shared_flags_ = -1;
}

}  // namespace host
