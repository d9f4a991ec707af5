// The terminal device behind the UART: its open, rate, reads, writes and release.
#include "platform/host/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host/device_facts.h"
#include "platform/host/fault_rescue.h"

namespace host {

namespace {

struct Speed {
  uint32_t bits_per_second;
  speed_t code;
};
constexpr Speed SPEEDS[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

speed_t nearest_speed(uint32_t bits_per_second) {
  const auto distance = [bits_per_second](const Speed& s) {
    return s.bits_per_second > bits_per_second ? s.bits_per_second - bits_per_second
                                               : bits_per_second - s.bits_per_second;
  };
  const Speed* best = &SPEEDS[0];
  for (const Speed& s : SPEEDS) {
    if (distance(s) < distance(*best)) best = &s;
  }
  return best->code;
}

bool configure(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // Whatever waited in the kernel from before is not the modem's answer to anything we sent.
  tcflush(fd, TCIFLUSH);
  return true;
}

}  // namespace

bool SerialDevice::open(const std::string& path, int* error) {
  release();
  holding_ = Holding::unknown;
  long holder = 0;
  if (!take_lock_file(path, &holder, &lock_file_written_)) {
    holding_ = Holding::lock_file;
    *error = EBUSY;
    return false;
  }
  lock_file_ = lock_file_path(path);
  if (lock_file_written_) rescue_lock_file(lock_file_.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    if (errno == EBUSY) holding_ = Holding::exclusive;  // the kernel's answer to TIOCEXCL
    remove_lock_file();
    return false;
  }
  int failure = 0;
  int exclusive = 0;
  if (!isatty(fd)) {
    failure = ENOTTY;
  } else if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    // Another program holds it in exclusive mode and root got past that: it still talks there.
    failure = EBUSY;
    holding_ = Holding::exclusive;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    failure = errno == EWOULDBLOCK ? EBUSY : errno;
    if (failure == EBUSY) holding_ = Holding::lock;
  } else if (ioctl(fd, TIOCEXCL) != 0) {
    failure = errno;
  } else {
    // Its own modes, to give back at the release; from here on a fault gives them back too.
    saved_modes_known_ = tcgetattr(fd, &saved_modes_) == 0;
    rescue_device(fd, saved_modes_known_ ? &saved_modes_ : nullptr);
    if (!configure(fd)) failure = errno;
  }
  if (failure != 0) {
    if (holding_ != Holding::exclusive) give_back(fd);
    ::close(fd);
    remove_lock_file();
    *error = failure;
    return false;
  }
  // DTR and RTS up for the modem; a pseudo-terminal has no modem lines, so errors are of no interest.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIS, &lines);

  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  pseudo_terminal_ = known && is_pty_slave(st);
  kind_ = pseudo_terminal_ || !known ? LineKind::pseudo_terminal : line_kind_of("/sys/dev/char", st.st_rdev);
  strategy_ = line_strategy(kind_);
  fd_ = fd;
  // A USB adapter reports what it received only after its latency timer (16 ms by default on FTDI
  // chips, some 180 byte times at 115200 bit/s); low_latency makes it 1 ms where the driver allows.
  serial_struct serial{};
  if (kind_ != LineKind::pseudo_terminal && ioctl(fd, TIOCGSERIAL, &serial) == 0 &&
      (serial.flags & ASYNC_LOW_LATENCY) == 0) {
    const int before = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) == 0) saved_serial_flags_ = before;
  }
  return true;
}

void SerialDevice::set_bit_rate(uint32_t bits_per_second) {
  if (fd_ < 0) return;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return;
  const speed_t speed = nearest_speed(bits_per_second);
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return;
  // A real port still sends what its driver holds, and a USB adapter takes the new rate by another
  // path than the data, so the rate could overtake the bytes before it: the kernel lets them out
  // first. A pseudo-terminal sends nothing by itself; draining would wait for its far end to read.
  (void)tcsetattr(fd_, pseudo_terminal_ ? TCSANOW : TCSADRAIN, &t);
}

ssize_t SerialDevice::read(uint8_t* bytes, size_t count) { return ::read(fd_, bytes, count); }

ssize_t SerialDevice::write(const uint8_t* bytes, size_t count) { return ::write(fd_, bytes, count); }

int SerialDevice::output_queue() const {
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

int SerialDevice::bytes_held() const {
  if (pseudo_terminal_) return -1;  // its queue reads 0 as soon as the far end could read, whatever the kind
  const int queued = output_queue();
  unsigned int status = 0;
  if (strategy_.counts_transmitter && fd_ >= 0 && ioctl(fd_, TIOCSERGETLSR, &status) == 0) {
    return queued + ((status & TIOCSER_TEMT) == 0 ? 1 : 0);
  }
  return queued > 0 ? queued : -1;  // an empty queue says nothing of what lies beyond it
}

// Its own modes back, the line's rate and frame as the run left them. Some pseudo-terminals keep the
// exclusive flag after the last close: it is given back before the close.
void SerialDevice::give_back(int fd) {
  forget_device(fd);
  termios now{};
  if (saved_modes_known_ && tcgetattr(fd, &now) == 0) {
    const termios back = modes_to_give_back(saved_modes_, now);
    (void)tcsetattr(fd, TCSANOW, &back);
  }
  saved_modes_known_ = false;
  (void)ioctl(fd, TIOCNXCL);
}

void SerialDevice::remove_lock_file() {
  if (lock_file_written_) {
    forget_lock_file();
    (void)unlink(lock_file_.c_str());
  }
  lock_file_written_ = false;
  lock_file_.clear();
}

void SerialDevice::release() {
  if (fd_ < 0) return;
  serial_struct serial{};
  if (saved_serial_flags_ >= 0 && ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
    serial.flags = saved_serial_flags_;
    (void)ioctl(fd_, TIOCSSERIAL, &serial);
  }
  saved_serial_flags_ = -1;
  // Whatever the kernel still holds for the line is dropped, so neither the modes nor the close
  // can wait for it.
  if (!pseudo_terminal_) (void)tcflush(fd_, TCOFLUSH);
  give_back(fd_);
  ::close(fd_);  // also drops the flock
  fd_ = -1;
  remove_lock_file();
  pseudo_terminal_ = false;
  kind_ = LineKind::pseudo_terminal;
  strategy_ = line_strategy(kind_);
}

}  // namespace host
