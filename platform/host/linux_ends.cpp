#include "platform/host/linux_ends.h"

#include "platform/host/device_facts.h"
#include "platform/host/fault_rescue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

using realtime::LineFault;
using realtime::LineIo;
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

bool would_block(int error) { return error == EAGAIN || error == EINTR; }

}  // namespace

LinuxEnds::LinuxEnds(Options options) : options_(std::move(options)), console_(console_options(options_)) {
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
  const std::string line = std::string("mfw: cannot start: ") + call + ": " + std::strerror(error) + "\n";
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
  const nfds_t line_slot = add(line_events != 0, device_.fd(), line_events);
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

// ---- The line ------------------------------------------------------------------------------------

std::string LinuxEnds::device_path(uint16_t base_address) const {
  return options_.device.empty() ? find_tty_for_port(options_.sysfs_tty, base_address) : options_.device;
}

// Looked at without opening it: an open may move the modem lines, and nothing may reach the modem
// before the user has said Y.
realtime::LineLook LinuxEnds::look_at_line(uint16_t base_address) {
  const std::string path = device_path(base_address);
  realtime::LineLook look;
  if (path.empty()) {
    look.reason.cause = realtime::LineCause::no_port;
    return look;
  }
  const int own_fds[3] = {options_.input_fd, options_.output_fd, options_.error_fd};
  const DeviceLook device = look_at_device(path, !options_.device.empty(), own_fds);
  look.reason = device.reason;
  look.simulator = device.pseudo_terminal;
  return look;
}

realtime::LineReason LinuxEnds::open_line(uint16_t base_address) {
  const std::string path = device_path(base_address);
  const bool named = !options_.device.empty();
  if (path.empty()) return realtime::LineReason{realtime::LineCause::no_port, {}, named, {}, {}};
  // Nothing goes to the user's own terminal, not even the open's change of its modes.
  const int own_fds[3] = {options_.input_fd, options_.output_fd, options_.error_fd};
  struct stat st {};
  const char* own = ::stat(path.c_str(), &st) == 0 ? own_terminal(st, own_fds) : nullptr;
  if (own != nullptr) return own_terminal_reason(path, named, own);
  int error = 0;
  if (!device_.open(path, &error)) return open_failure_reason(path, error, named, device_.holding());
  LineKind forced{};
  if (parse_line_kind(options_.line_kind, &forced)) device_.force_kind(forced);
  line_path_ = path;
  return {};
}

LineIo LinuxEnds::line_read(uint8_t* bytes, size_t count) {
  const ssize_t n = device_.read(bytes, count);
  if (n > 0) return LineIo{n, LineFault::none, {}};
  if (n < 0 && would_block(errno)) return {};
  // A pseudo-terminal whose master has closed reads 0; a device unplugged fails with EIO.
  if (n == 0 || errno == EIO) return LineIo{0, LineFault::hung_up, {}};
  return LineIo{0, LineFault::failed, std::strerror(errno)};
}

LineIo LinuxEnds::line_write(const uint8_t* bytes, size_t count) {
  const ssize_t n = device_.write(bytes, count);
  if (n >= 0) return LineIo{n, LineFault::none, {}};
  if (would_block(errno)) return {};
  if (errno == EIO) return LineIo{0, LineFault::hung_up, {}};
  return LineIo{0, LineFault::failed, std::strerror(errno)};
}

// A pseudo-terminal's far end reads what it is given at once: never tcdrain, which on a
// pseudo-terminal waits for that reader.
size_t LinuxEnds::line_unsent() {
  return device_.is_pseudo_terminal() ? 0 : static_cast<size_t>(device_.output_queue());
}

// ---- Keys and files ------------------------------------------------------------------------------

size_t LinuxEnds::read_keys(uint8_t* keys, size_t count, bool* ended) {
  const ssize_t n = ::read(options_.input_fd, keys, count);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0 || !would_block(errno)) *ended = true;
  return 0;
}

intptr_t LinuxEnds::file_open(const char* name) {
  // Only a regular file counts, as on DOS, where opening a directory fails; O_NONBLOCK keeps a FIFO
  // of that name from holding the open until a writer comes.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long LinuxEnds::file_read(intptr_t file, uint8_t* bytes, size_t count) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(file), bytes, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

void LinuxEnds::file_close(intptr_t file) { ::close(static_cast<int>(file)); }

}  // namespace host
