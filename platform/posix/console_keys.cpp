// The keyboard on a terminal: its modes while a key is awaited or keys are inert, and the keys.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/console.h"
#include "platform/posix/fault_rescue.h"
#include "platform/posix/system_calls.h"

namespace host {

// Changing a terminal's modes from the background stops the process (SIGTTOU), and reading it
// does too (SIGTTIN): a background run leaves the terminal alone until it is brought forward.
// A terminal that is not our controlling one (tcgetpgrp fails) cannot stop us.
bool Console::in_foreground() const {
  const pid_t foreground = tcgetpgrp(options_.input_fd);
  return foreground < 0 || foreground == getpgrp();
}

bool Console::input_in_background() const { return input_terminal_ && !in_foreground(); }

bool Console::awaiting_key() {
  if (!input_terminal_) return false;
  if (!keys_awaited_) {
    keys_awaited_ = true;
    apply_keyboard_modes();
  }
  if (output_terminal_ || !stdout_written_ || question_elsewhere_found_) return false;
  question_elsewhere_found_ = true;
  return true;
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
  if (system_calls.tcsetattr(options_.input_fd, TCSANOW, &t) == 0 &&
      system_calls.tcgetattr(options_.input_fd, &applied_modes_) == 0) {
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
  if (system_calls.tcgetattr(options_.input_fd, &now) != 0 || !same_modes(now, applied_modes_)) return;
  // Put back even from the background (sent there while stopped): with SIGTTOU blocked the
  // terminal takes the modes instead of stopping us on the way out.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  (void)system_calls.tcsetattr(options_.input_fd, TCSANOW, &saved_modes_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A shell that got the terminal while we were stopped has put its own modes in; the cursor it
// leaves as it likes.
void Console::resume() {
  if (input_terminal_ && modes_wanted()) apply_keyboard_modes();
  if (cursor_hidden_) put_screen(CURSOR_HIDE);
}

size_t Console::read_keys(uint8_t* keys, size_t count, bool* ended) {
  const ssize_t n = system_calls.read(options_.input_fd, keys, count);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) *ended = true;
  return 0;
}

}  // namespace host
