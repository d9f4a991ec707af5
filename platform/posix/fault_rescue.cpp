/*
 * Keeps what a fault must give back (the terminal's modes, the device's exclusive mode and modes,
 * our lock file's path, a screen with its cursor hidden) in file-level state that a one-shot
 * handler reads. Each rescue call withdraws the descriptor or flag, fills in the data, then stores
 * the descriptor last, so the handler sees either nothing or a complete entry. The handler gives
 * back everything registered, then restores the signal's default and raises it again.
 */
#include "platform/posix/fault_rescue.h"

#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace host {

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
const char CURSOR_SHOW[] = "\x1b[?25h";

// Each entry is published by its descriptor (or flag), stored last and withdrawn first.
std::atomic<int> terminal_fd{-1};
termios terminal_saved{}, terminal_applied{};
std::atomic<int> device_fd{-1};
termios device_saved{};
bool device_modes_known = false;
std::atomic<bool> lock_file_set{false};
char lock_file[PATH_MAX];
std::atomic<int> cursor_fd{-1};
std::atomic<bool> given_back{false};

// Compares flags and control characters only; the speeds are not part of the test.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Only async-signal-safe calls; once, whichever fault comes first.
void give_back_on_fault() {
  // A second fault, one struck while giving back say, goes straight to its default course.
  if (given_back.exchange(true)) return;
  const int terminal = terminal_fd.load();
  termios now{};
  // The terminal is left alone unless it still has exactly the modes we applied.
  if (terminal >= 0 && tcgetattr(terminal, &now) == 0 && same_modes(now, terminal_applied)) {
    // From the background the terminal takes the modes instead of stopping us, with SIGTTOU blocked.
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    (void)tcsetattr(terminal, TCSANOW, &terminal_saved);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  const int device = device_fd.load();
  if (device >= 0) {
    termios now_device{};
    if (device_modes_known && tcgetattr(device, &now_device) == 0) {
      const termios back = modes_to_give_back(device_saved, now_device);
      (void)tcsetattr(device, TCSANOW, &back);
    }
    (void)ioctl(device, TIOCNXCL);
  }
  // The flag is true only once the whole path has been copied in.
  if (lock_file_set.load()) (void)unlink(lock_file);
  const int screen = cursor_fd.load();
  // The length leaves out the string's terminating NUL.
  if (screen >= 0) (void)!write(screen, CURSOR_SHOW, sizeof CURSOR_SHOW - 1);
}

void on_fault(int signal_number) {
  give_back_on_fault();
  // SA_RESETHAND has put the default back; the signal, blocked while we are here, is delivered by it
  // as we return (a fault of the code itself strikes again at the same instruction).
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void install_fault_handlers() {
  for (int signal_number : FAULT_SIGNALS) {
    struct sigaction current {};
    // A handler already set, or one taking siginfo, is kept as it is.
    if (sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
        current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction fault {};
    fault.sa_handler = on_fault;
    // Every signal stays blocked while the handler runs.
    sigfillset(&fault.sa_mask);
    fault.sa_flags = SA_RESETHAND;
    (void)sigaction(signal_number, &fault, nullptr);
  }
}

termios modes_to_give_back(const termios& own, const termios& now) {
  constexpr tcflag_t FRAME = CSIZE | PARENB | PARODD | CSTOPB;
  termios back = own;
  // For example, with `own` CS8, no parity and HUPCL set, and `now` CS7|PARENB, the result has
  // CS7|PARENB, HUPCL off and `own`'s other control bits.
  back.c_cflag = (back.c_cflag & ~(FRAME | HUPCL)) | (now.c_cflag & FRAME);
  (void)cfsetispeed(&back, cfgetispeed(&now));
  (void)cfsetospeed(&back, cfgetospeed(&now));
  return back;
}

void rescue_terminal(int fd, const termios& saved, const termios& applied) {
  terminal_fd.store(-1);
  terminal_saved = saved;
  terminal_applied = applied;
  terminal_fd.store(fd);
}

void forget_terminal(int fd) {
  int expected = fd;
  // Withdraws only if `fd` is still the one registered, so a later registration stays in place.
  terminal_fd.compare_exchange_strong(expected, -1);
}

void rescue_device(int fd, const termios* saved) {
  device_fd.store(-1);
  device_modes_known = saved != nullptr;
  if (saved != nullptr) device_saved = *saved;
  device_fd.store(fd);
}

void forget_device(int fd) {
  int expected = fd;
  device_fd.compare_exchange_strong(expected, -1);
}

void rescue_lock_file(const char* path) {
  lock_file_set.store(false);
  const size_t length = std::strlen(path);
  // A path too long for the buffer stays unregistered, so no fault removes it.
  if (length >= sizeof lock_file) return;
  std::memcpy(lock_file, path, length + 1);
  lock_file_set.store(true);
}

void forget_lock_file() { lock_file_set.store(false); }

void rescue_cursor(int fd) { cursor_fd.store(fd); }

}  // namespace host
