// The terminal device behind the UART: its open, rate, reads, writes and release.
#include "platform/posix/serial_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/device_facts.h"
#include "platform/posix/fault_rescue.h"
#include "platform/posix/system_calls.h"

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
  if (system_calls.tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (system_calls.tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // Whatever waited in the kernel from before is not the modem's answer to anything we sent.
  system_calls.tcflush(fd, TCIFLUSH);
  return true;
}

// Another program holds it in exclusive mode, where the system can tell (root gets past that mode).
bool exclusive_elsewhere(int fd) {
#ifdef TIOCGEXCL
  int exclusive = 0;
  return system_calls.ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

constexpr const char* LINE_KIND_NAMES[] = {"pty", "uart", "usb"};

const char* line_kind_name(LineKind kind) { return LINE_KIND_NAMES[static_cast<int>(kind)]; }

bool parse_line_kind(const std::string& name, LineKind* kind) {
  for (int k = 0; k < 3; ++k) {
    if (name != LINE_KIND_NAMES[k]) continue;
    *kind = static_cast<LineKind>(k);
    return true;
  }
  return false;
}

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
  const int fd = system_calls.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    if (errno == EBUSY) holding_ = Holding::exclusive;  // the kernel's answer to TIOCEXCL
    remove_lock_file();
    return false;
  }
  int failure = 0;
  if (!system_calls.isatty(fd)) {
    failure = ENOTTY;
  } else if (exclusive_elsewhere(fd)) {
    // Another program holds it in exclusive mode and root got past that: it still talks there.
    failure = EBUSY;
    holding_ = Holding::exclusive;
  } else if (system_calls.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    failure = errno == EWOULDBLOCK ? EBUSY : errno;
    if (failure == EBUSY) holding_ = Holding::lock;
  } else if (system_calls.ioctl(fd, TIOCEXCL, nullptr) != 0) {
    failure = errno;
  } else {
    // Its own modes, to give back at the release; from here on a fault gives them back too.
    saved_modes_known_ = system_calls.tcgetattr(fd, &saved_modes_) == 0;
    rescue_device(fd, saved_modes_known_ ? &saved_modes_ : nullptr);
    if (!configure(fd)) failure = errno;
  }
  if (failure != 0) {
    if (holding_ != Holding::exclusive) give_back(fd);
    system_calls.close(fd);
    remove_lock_file();
    *error = failure;
    return false;
  }
  // DTR and RTS up for the modem; a pseudo-terminal has no modem lines, so errors are of no interest.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)system_calls.ioctl(fd, TIOCMBIS, &lines);

  struct stat st {};
  const bool known = system_calls.fstat(fd, &st) == 0;
  kind_ = known && system_.kind_of != nullptr ? system_.kind_of(st) : LineKind::pseudo_terminal;
  pseudo_terminal_ = known && kind_ == LineKind::pseudo_terminal;
  strategy_ = line_strategy(kind_);
  fd_ = fd;
  // A USB adapter reports what it received only after its latency timer (16 ms by default on FTDI
  // chips, some 180 byte times at 115200 bit/s): the driver is asked for its shortest.
  if (kind_ != LineKind::pseudo_terminal && system_.hurry != nullptr) saved_serial_flags_ = system_.hurry(fd);
  return true;
}

void SerialDevice::set_bit_rate(uint32_t bits_per_second) {
  if (fd_ < 0) return;
  termios t{};
  if (system_calls.tcgetattr(fd_, &t) != 0) return;
  const speed_t speed = nearest_speed(bits_per_second);
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return;
  // A real port still sends what its driver holds, and a USB adapter takes the new rate by another
  // path than the data, so the rate could overtake the bytes before it: the kernel lets them out
  // first. A pseudo-terminal sends nothing by itself; draining would wait for its far end to read.
  (void)system_calls.tcsetattr(fd_, pseudo_terminal_ ? TCSANOW : TCSADRAIN, &t);
}

ssize_t SerialDevice::read(uint8_t* bytes, size_t count) { return system_calls.read(fd_, bytes, count); }

ssize_t SerialDevice::write(const uint8_t* bytes, size_t count) {
  return system_calls.write(fd_, bytes, count);
}

int SerialDevice::output_queue() const {
  int queued = 0;
  if (fd_ < 0 || system_calls.ioctl(fd_, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

int SerialDevice::bytes_held() const {
  if (pseudo_terminal_) return -1;  // its queue reads 0 as soon as the far end could read, whatever the kind
  const int queued = output_queue();
  const int empty = strategy_.counts_transmitter && fd_ >= 0 && system_.transmitter_empty != nullptr
                        ? system_.transmitter_empty(fd_)
                        : -1;
  if (empty >= 0) return queued + (empty == 0 ? 1 : 0);
  return queued > 0 ? queued : -1;  // an empty queue says nothing of what lies beyond it
}

// Its own modes back, the line's rate and frame as the run left them. Some pseudo-terminals keep the
// exclusive flag after the last close: it is given back before the close.
void SerialDevice::give_back(int fd) {
  forget_device(fd);
  termios now{};
  if (saved_modes_known_ && system_calls.tcgetattr(fd, &now) == 0) {
    const termios back = modes_to_give_back(saved_modes_, now);
    (void)system_calls.tcsetattr(fd, TCSANOW, &back);
  }
  saved_modes_known_ = false;
  (void)system_calls.ioctl(fd, TIOCNXCL, nullptr);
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
  if (saved_serial_flags_ >= 0 && system_.unhurry != nullptr) system_.unhurry(fd_, saved_serial_flags_);
  saved_serial_flags_ = -1;
  // Whatever the kernel still holds for the line is dropped, so neither the modes nor the close
  // can wait for it.
  if (!pseudo_terminal_) (void)system_calls.tcflush(fd_, TCOFLUSH);
  give_back(fd_);
  system_calls.close(fd_);  // also drops the flock
  fd_ = -1;
  remove_lock_file();
  pseudo_terminal_ = false;
  kind_ = LineKind::pseudo_terminal;
  strategy_ = line_strategy(kind_);
}

}  // namespace host
