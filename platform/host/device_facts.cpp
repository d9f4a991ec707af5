#include "platform/host/device_facts.h"

#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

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

// The UUCP lock file of a device (/var/lock/LCK..ttyS1), as other serial programs write it.
std::string lock_file_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  return "/var/lock/LCK.." + (slash == std::string::npos ? path : path.substr(slash + 1));
}

// A lock file whose process still lives (its pid in ASCII, or as a binary int from older programs).
bool live_lock_file(const std::string& path) {
  std::ifstream file(lock_file_path(path), std::ios::binary);
  if (!file) return false;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0 && text.size() == sizeof(int)) {
    int binary = 0;
    std::memcpy(&binary, text.data(), sizeof binary);
    pid = binary;
  }
  if (pid <= 0 || pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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

}  // namespace host
