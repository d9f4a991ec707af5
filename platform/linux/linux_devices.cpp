#include "platform/linux/linux_devices.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/posix/system_calls.h"

namespace host {

namespace {
// Unix98 pseudo-terminal slaves use these character-device majors (136 to 143).
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
}  // namespace

bool is_pty_slave(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= PTY_SLAVE_MAJOR_FIRST &&
         major(st.st_rdev) <= PTY_SLAVE_MAJOR_LAST;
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

// The pid of a process holding a flock on the device's inode, from /proc/locks; 0 when none.
long flock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &dev_major, &dev_minor, &inode) != 3) continue;
    if (inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
        pid != getpid()) {
      return pid;
    }
  }
  return 0;
}

// A ttyS port whose sysfs type is 0 (PORT_UNKNOWN): the driver found no UART at its address.
bool no_uart_there(const struct stat& st) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/type", major(st.st_rdev), minor(st.st_rdev));
  std::ifstream type(link);
  int value = -1;
  return (type >> value) && value == 0;
}

namespace {

LineKind kind_of(const struct stat& st) {
  return is_pty_slave(st) ? LineKind::pseudo_terminal : line_kind_of("/sys/dev/char", st.st_rdev);
}

// low_latency: ftdi_sio then sets the chip's timer to 1 ms (about 12 byte times at 115200 bit/s).
int hurry(int fd) {
  serial_struct serial{};
  if (system_calls.ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) return -1;
  const int before = serial.flags;
  serial.flags |= ASYNC_LOW_LATENCY;
  return system_calls.ioctl(fd, TIOCSSERIAL, &serial) == 0 ? before : -1;
}

void unhurry(int fd, int before) {
  serial_struct serial{};
  if (system_calls.ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = before;
  (void)system_calls.ioctl(fd, TIOCSSERIAL, &serial);
}

int transmitter_empty(int fd) {
  unsigned int status = 0;
  if (system_calls.ioctl(fd, TIOCSERGETLSR, &status) != 0) return -1;
  return (status & TIOCSER_TEMT) != 0 ? 1 : 0;
}

}  // namespace

const DeviceSystem LINUX_DEVICES = {kind_of, hurry, unhurry, transmitter_empty};

}  // namespace host
