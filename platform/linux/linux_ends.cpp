#include "platform/linux/linux_ends.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/fault_rescue.h"
#include "platform/realtime/run_sentences.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

using realtime::Nanoseconds;
using realtime::NEVER;

// The machine could not be set up (a descriptor, the signal mask): no code of the program's own,
// so no run's outcome is mistaken for it (sysexits' EX_OSERR).
constexpr int EXIT_START_FAILED = 71;

timespec to_timespec(Nanoseconds ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / platform::NS_PER_SECOND);
  t.tv_nsec = static_cast<long>(ns % platform::NS_PER_SECOND);
  return t;
}

std::string signal_name(int signal_number) {
  if (signal_number == SIGHUP) return "SIGHUP (the terminal went away)";
  const char* abbreviation = sigabbrev_np(signal_number);
  if (abbreviation != nullptr) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal_number);
}

// Signals whose default ends the process and that come from outside: each ends the run through
// the way out, so the terminal and the device are given back. Faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) cannot wait for a turn: fault_rescue.h.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR};

// A signal the process was started with ignored (nohup, trap '' in a shell) stays ignored: the
// user chose it. One with a handler of someone else's (a sanitizer's runtime) is left to it.
bool left_at_default(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_DFL;
}

Console::Options console_options(const LinuxEnds::Options& options) {
  Console::Options o;
  o.input_fd = options.input_fd;
  o.output_fd = options.output_fd;
  o.terminal = options.terminal;
  o.error_fd = options.error_fd;
  return o;
}

LinuxLine::Options line_options(const LinuxEnds::Options& options) {
  LinuxLine::Options o;
  o.device = options.device;
  o.sysfs_tty = options.sysfs_tty;
  o.kind = options.line_kind;
  o.own_fds[0] = options.input_fd;
  o.own_fds[1] = options.output_fd;
  o.own_fds[2] = options.error_fd;
  return o;
}

}  // namespace

LinuxEnds::LinuxEnds(Options options)
    : options_(std::move(options)), console_(console_options(options_)), line_(line_options(options_)) {
  if (!options_.catch_signals) return;
  sigset_t caught{};
  sigemptyset(&caught);
  sigaddset(&caught, SIGCONT);
  if (left_at_default(SIGINT)) sigaddset(&caught, SIGINT);
  // SIGXCPU cannot wait for a turn: the real-time class's limit strikes a main line that does not
  // wait (realtime_class.h).
  cpu_limit_handled_ = install_cpu_limit_handler();
  for (int signal_number : ENDING_SIGNALS) {
    if (signal_number == SIGXCPU && cpu_limit_handled_) continue;
    if (left_at_default(signal_number)) sigaddset(&caught, signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    if (left_at_default(signal_number)) sigaddset(&caught, signal_number);
  }
  if (sigprocmask(SIG_BLOCK, &caught, &previous_mask_) != 0) start_failed("sigprocmask");
  mask_changed_ = true;
  signal_fd_ = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) start_failed("signalfd");
  // A reader that went away, or a trace past the file-size limit, must not end the run with the
  // terminal left raw: the write fails instead, and is told.
  ::signal(SIGPIPE, SIG_IGN);
  previous_xfsz_ = ::signal(SIGXFSZ, SIG_IGN);
  xfsz_changed_ = true;
  install_fault_handlers();
}

LinuxEnds::~LinuxEnds() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (mask_changed_) sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
  if (xfsz_changed_) ::signal(SIGXFSZ, previous_xfsz_);
  if (cpu_limit_handled_) ::signal(SIGXCPU, SIG_DFL);
}

void LinuxEnds::start_failed(const char* call) {
  const int error = errno;
  console_.restore();
  if (mask_changed_) sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
  const std::string line =
      realtime::run_sentence({realtime::RunCause::start_failed, call, std::strerror(error)});
  write_all(options_.error_fd, line.data(), line.size());
  _exit(EXIT_START_FAILED);
}

// ---- The clock, the wait and the requests --------------------------------------------------------

Nanoseconds LinuxEnds::now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Nanoseconds>(t.tv_sec) * platform::NS_PER_SECOND + static_cast<Nanoseconds>(t.tv_nsec);
}

realtime::Ready LinuxEnds::wait(Nanoseconds deadline, const realtime::Want& want) {
  pollfd fds[5];
  nfds_t count = 0;
  const auto add = [&](bool wanted, int fd, short events) {
    if (!wanted || fd < 0) return count + 5;  // a slot that never matches
    fds[count] = {fd, events, 0};
    return count++;
  };
  const nfds_t signal_slot = add(want.requests, signal_fd_, POLLIN);
  short line_events = 0;
  if (want.line_read) line_events |= POLLIN;
  if (want.line_write) line_events |= POLLOUT;
  const nfds_t line_slot = add(line_events != 0, line_.fd(), line_events);
  const nfds_t key_slot = add(want.keys, options_.input_fd, POLLIN);
  const nfds_t output_slot = count;
  if (want.console) count += console_.poll_output(fds + count);

  timespec timeout{};
  const timespec* limit = nullptr;
  if (deadline != NEVER) {
    const Nanoseconds at = now();
    timeout = to_timespec(deadline > at ? deadline - at : 0);
    limit = &timeout;
  }
  realtime::Ready ready;
  const int found = ppoll(fds, count, limit, nullptr);
  // A handled signal (the CPU limit's) may have brought a request.
  ready.requests = found < 0 && errno == EINTR;
  if (found <= 0) return ready;
  const auto happened = [&](nfds_t slot, short events) {
    return slot < count && (fds[slot].revents & events) != 0;
  };
  ready.requests = happened(signal_slot, POLLIN);
  // A device that hung up or failed is read, so its end is seen.
  ready.line = happened(line_slot, POLLIN | POLLHUP | POLLERR);
  ready.keys = happened(key_slot, ~0);
  ready.console = count > output_slot;  // what the descriptors take now is pushed on
  return ready;
}

realtime::Request LinuxEnds::take_request() {
  realtime::Request request;
  if (signal_fd_ < 0) return request;
  signalfd_siginfo info{};
  int signal_number = SIGXCPU;
  if (!cpu_limit_from_outside()) {
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return request;
    signal_number = static_cast<int>(info.ssi_signo);
  }
  request.number = signal_number;
  request.name = signal_name(signal_number);
  if (signal_number == SIGINT) {
    request.kind = realtime::RequestKind::break_key;
  } else if (signal_number == SIGHUP) {
    request.kind = realtime::RequestKind::hang_up;
  } else if (signal_number == SIGCONT) {
    request.kind = realtime::RequestKind::resumed;
  } else {
    request.kind = realtime::RequestKind::end;
  }
  return request;
}

// The signal takes its ordinary course, so the parent sees how the run ended.
void LinuxEnds::die(const realtime::Request& request) {
  const int signal_number = request.number;
  ::signal(signal_number, SIG_DFL);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

void LinuxEnds::exit_now(uint8_t code) { _exit(code); }

}  // namespace host
