#include "platform/host/serial_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace host {

namespace {

// Unix98 pseudo-terminal slaves use these character-device majors (136 to 143).
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

struct Speed {
  uint32_t bits_per_second;
  speed_t code;
};
constexpr Speed SPEEDS[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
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

bool is_pty_slave(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= PTY_SLAVE_MAJOR_FIRST &&
         major(st.st_rdev) <= PTY_SLAVE_MAJOR_LAST;
}

std::string hex_address(uint16_t base_address) {
  char address[8];
  std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(base_address));
  return address;
}

// Whether sysfs places a character device outside the tty class (/dev/null, a disk...); false when
// sysfs cannot tell.
bool outside_tty_class(const struct stat& st) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(st.st_rdev), minor(st.st_rdev));
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string subsystem(target, static_cast<size_t>(n));
  return subsystem.size() < 4 || subsystem.compare(subsystem.size() - 4, 4, "/tty") != 0;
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
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  int failure = 0;
  if (!isatty(fd)) {
    failure = ENOTTY;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    failure = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (ioctl(fd, TIOCEXCL) != 0 || !configure(fd)) {
    failure = errno;
  }
  if (failure != 0) {
    (void)ioctl(fd, TIOCNXCL);
    ::close(fd);
    *error = failure;
    return false;
  }
  // DTR and RTS up for the modem; a pseudo-terminal has no modem lines, so errors are of no interest.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIS, &lines);

  struct stat st {};
  pseudo_terminal_ = fstat(fd, &st) == 0 && is_pty_slave(st);
  fd_ = fd;
  return true;
}

void SerialDevice::set_bit_rate(uint32_t bits_per_second) {
  if (fd_ < 0) return;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return;
  const speed_t speed = nearest_speed(bits_per_second);
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return;
  (void)tcsetattr(fd_, TCSANOW, &t);
}

ssize_t SerialDevice::read(uint8_t* bytes, size_t count) { return ::read(fd_, bytes, count); }

ssize_t SerialDevice::write(const uint8_t* bytes, size_t count) { return ::write(fd_, bytes, count); }

int SerialDevice::output_queue() const {
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void SerialDevice::release() {
  if (fd_ < 0) return;
  // Some pseudo-terminals keep the exclusive flag after the last close: give it back first.
  (void)ioctl(fd_, TIOCNXCL);
  // Whatever the kernel still holds for the line is dropped, so the close cannot wait for it.
  if (!pseudo_terminal_) (void)tcflush(fd_, TCOFLUSH);
  ::close(fd_);  // also drops the flock
  fd_ = -1;
  pseudo_terminal_ = false;
}

std::string find_tty_for_port(const std::string& sysfs_tty_dir, uint16_t base_address,
                              const std::string& device_dir) {
  DIR* dir = opendir(sysfs_tty_dir.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("ttyS", 0) != 0) continue;
    std::ifstream port_file(sysfs_tty_dir + "/" + name + "/port");
    std::string text;
    if (!(port_file >> text)) continue;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || port == 0 || port != base_address) continue;
    found = device_dir + "/" + name;
    break;
  }
  closedir(dir);
  return found;
}

std::string open_failure_line(const std::string& path, int error, bool named_by_user) {
  std::string reason;
  switch (error) {
    case EACCES:
    case EPERM:
      reason = "permission denied; add your user to the dialout group and log in again";
      break;
    case EBUSY:
    case EWOULDBLOCK:
      reason = "in use; another program holds it";
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      reason = named_by_user ? "no such device; check MFW_DEVICE"
                             : "no such device; the port does not exist (set MFW_DEVICE to the device to use)";
      break;
    case ENOTTY:
      reason = "not a terminal device";
      break;
    case EIO:
      reason = "input/output error; no serial hardware answers there";
      break;
    default:
      reason = std::strerror(error);
      break;
  }
  return "mfw: cannot use serial device " + path + ": " + reason + "\n";
}

std::string missing_port_line(uint16_t base_address) {
  return "mfw: no serial port at I/O address " + hex_address(base_address) +
         "; the port does not exist (set MFW_DEVICE to the device to use)\n";
}

DeviceLook look_at_device(const std::string& path, bool named_by_user) {
  DeviceLook look;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    look.problem = open_failure_line(path, errno, named_by_user);
    return look;
  }
  if (!S_ISCHR(st.st_mode) || outside_tty_class(st)) {
    look.problem = open_failure_line(path, ENOTTY, named_by_user);
    return look;
  }
  look.pseudo_terminal = is_pty_slave(st);
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    look.problem = open_failure_line(path, errno, named_by_user);
  }
  return look;
}

std::string device_choice_line(const std::string& path, bool named_by_user, uint16_t base_address) {
  if (named_by_user) return "mfw: serial device " + path + " (from MFW_DEVICE)\n";
  return "mfw: serial device " + path + ", the port at I/O address " + hex_address(base_address) +
         " (MFW_DEVICE names another)\n";
}

}  // namespace host
