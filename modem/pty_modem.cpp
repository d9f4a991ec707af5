#include "modem/pty_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/trace/wire_trace.h"

namespace modem {
namespace {

constexpr Nanoseconds RATE_LOOK = 2 * MILLISECOND;     // while the modem waits for a new rate
constexpr Nanoseconds HANGUP_LOOK = 50 * MILLISECOND;  // while no PC holds the line
constexpr size_t READ_CHUNK = 4096;

bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

struct Rate {
  speed_t speed;
  uint32_t bits_per_second;
};
constexpr Rate RATES[] = {
    {B50, 50},     {B75, 75},       {B110, 110},     {B134, 134},     {B150, 150},       {B200, 200},
    {B300, 300},   {B600, 600},     {B1200, 1200},   {B1800, 1800},   {B2400, 2400},     {B4800, 4800},
    {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
};

}  // namespace

bool open_pty_pair(PtyPair& pair) {
  pair = {};
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  int slave = -1;
  const char* path = nullptr;
  if (grantpt(master) == 0 && unlockpt(master) == 0 && (path = ptsname(master)) != nullptr) {
    slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (slave < 0 || !make_raw(slave) || fcntl(master, F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(master, F_SETFD, FD_CLOEXEC) != 0) {
    int error = errno;
    if (slave >= 0) close(slave);
    close(master);
    errno = error;
    return false;
  }
  pair.master = master;
  pair.slave = slave;
  pair.slave_path = path;
  return true;
}

void close_pty_pair(PtyPair& pair) {
  if (pair.slave >= 0) close(pair.slave);
  if (pair.master >= 0) close(pair.master);
  pair = {};
}

int open_terminal(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isatty(fd) || !make_raw(fd)) {
    int error = isatty(fd) ? errno : ENOTTY;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

uint16_t read_divisor(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return 0;
  speed_t speed = cfgetospeed(&t);
  for (const Rate& rate : RATES) {
    if (rate.speed == speed)
      return static_cast<uint16_t>((115200 + rate.bits_per_second / 2) / rate.bits_per_second);
  }
  return 0;
}

PtyModem::PtyModem(int fd, DownloadModem& modem) : fd_(fd), modem_(modem) {}

Nanoseconds PtyModem::clock() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanoseconds>(ts.tv_sec) * 1000000000ull + static_cast<Nanoseconds>(ts.tv_nsec);
}

Nanoseconds PtyModem::elapsed() const { return clock() - start_; }

void PtyModem::read_rate(Nanoseconds now) {
  uint16_t divisor = read_divisor(fd_);
  if (divisor == divisor_) return;
  divisor_ = divisor;
  if (divisors_since_read_count_ < RATES_KEPT) divisors_since_read_[divisors_since_read_count_++] = divisor;
  if (trace_ != nullptr && divisor != 0) trace_->rate(115200u / divisor);
  modem_.pc_divisor_changed(divisor, now);
  collect_output();
}

// The rate read now, unless the modem checks the rate and the line had the one it wants since the
// bytes before were taken.
uint16_t PtyModem::divisor_of_byte() const {
  const uint16_t checked = modem_.divisor_checked();
  for (size_t i = 0; checked != 0 && i < divisors_since_read_count_; ++i) {
    if (divisors_since_read_[i] == checked) return checked;
  }
  return divisor_;
}

void PtyModem::collect_output() {
  while (modem_.has_output()) {
    Sent sent = modem_.take_output();
    if (queue_count_ == QUEUE) continue;  // never expected: the modem says little
    queue_[(queue_first_ + queue_count_) & (QUEUE - 1)] = sent.byte;
    ++queue_count_;
  }
}

// Writes every byte whose character time has come; a driver that woke late sends them back to back,
// as a UART would have. False on a write error other than a full buffer.
bool PtyModem::write_due(Nanoseconds now) {
  if (queue_count_ == 0 || now < next_write_) return true;
  read_rate(now);
  Nanoseconds step = character_time(divisor_ ? divisor_ : 1);
  if (next_write_ + step < now) next_write_ = now;  // the line was idle
  size_t due = std::min<size_t>(queue_count_, (now - next_write_) / step + 1);
  uint8_t burst[64];
  due = std::min(due, sizeof burst);
  for (size_t i = 0; i < due; ++i) burst[i] = queue_[(queue_first_ + i) & (QUEUE - 1)];
  ssize_t written = write(fd_, burst, due);
  if (written < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      write_blocked_ = errno == EAGAIN;
      return true;
    }
    if (errno == EIO) {  // no PC holds the line: what the modem says is lost
      queue_count_ = 0;
      return true;
    }
    return false;
  }
  write_blocked_ = false;
  if (trace_ != nullptr) trace_->sent(burst, static_cast<size_t>(written));
  queue_first_ = (queue_first_ + static_cast<size_t>(written)) & (QUEUE - 1);
  queue_count_ -= static_cast<size_t>(written);
  next_write_ += static_cast<Nanoseconds>(written) * step;
  last_activity_ = now;
  return true;
}

// False on a read error other than an empty line or a missing PC.
bool PtyModem::read_available(Nanoseconds now) {
  uint8_t chunk[READ_CHUNK];
  ssize_t got = read(fd_, chunk, sizeof chunk);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    if (errno == EIO) {  // no process holds the slave
      hangup_until_ = now + HANGUP_LOOK;
      return true;
    }
    return false;
  }
  if (got == 0) {
    hangup_until_ = now + HANGUP_LOOK;
    return true;
  }
  read_rate(now);
  if (trace_ != nullptr) trace_->received(chunk, static_cast<size_t>(got));
  for (ssize_t i = 0; i < got; ++i) {
    modem_.byte_from_pc(chunk[i], divisor_of_byte(), now);
  }
  divisors_since_read_[0] = divisor_;
  divisors_since_read_count_ = 1;
  collect_output();
  last_activity_ = now;
  return true;
}

PtyModem::End PtyModem::run(const Limits& limits) {
  start_ = clock();
  last_activity_ = 0;
  divisor_ = read_divisor(fd_);
  divisors_since_read_[0] = divisor_;
  divisors_since_read_count_ = 1;
  modem_.pc_divisor_changed(divisor_, 0);
  collect_output();

  for (;;) {
    Nanoseconds now = elapsed();
    if (limits.timeout != NEVER && now >= limits.timeout) return End::timeout;

    Nanoseconds before = modem_.next_wakeup();
    modem_.advance(now);
    if (before <= now) last_activity_ = now;
    collect_output();
    if (modem_.awaiting_divisor()) read_rate(now);
    if (!write_due(now)) return End::error;

    bool idle = modem_.woken() && modem_.next_wakeup() == NEVER && queue_count_ == 0;
    if (idle && now - last_activity_ >= limits.quiet) return End::quiet;

    // Sleep until the earliest thing that can happen without the line.
    Nanoseconds wake = std::min(modem_.next_wakeup(), limits.timeout);
    if (queue_count_ != 0 && !write_blocked_) wake = std::min(wake, next_write_);
    if (modem_.awaiting_divisor()) wake = std::min(wake, now + RATE_LOOK);
    if (idle) wake = std::min(wake, last_activity_ + limits.quiet);
    bool hung_up = now < hangup_until_;
    if (hung_up) wake = std::min(wake, hangup_until_);

    // A master without a PC reports a hang-up whatever it is asked, so it is left out meanwhile.
    pollfd fds[2] = {{hung_up ? -1 : fd_, static_cast<short>(POLLIN | (write_blocked_ ? POLLOUT : 0)), 0},
                     {limits.stop_fd, POLLIN, 0}};
    pollfd& pfd = fds[0];
    timespec wait{};
    timespec* wait_for = nullptr;
    if (wake != NEVER) {
      Nanoseconds left = wake > now ? wake - now : 0;
      wait.tv_sec = static_cast<time_t>(left / 1000000000ull);
      wait.tv_nsec = static_cast<long>(left % 1000000000ull);
      wait_for = &wait;
    }
    int ready = ppoll(fds, 2, wait_for, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return End::error;
    }
    if (fds[1].revents) {
      // What the PC wrote before the stop came is still taken: its last bytes count.
      if (!hung_up) (void)read_available(elapsed());
      return End::stopped;
    }
    now = elapsed();
    if (pfd.revents & POLLOUT) write_blocked_ = false;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!read_available(now)) return End::error;
    }
  }
}

}  // namespace modem
