#include "platform/host/serial_device.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/serial.h>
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
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/shown_name.h"

namespace host {

using platform::shown_name;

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
    if (inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && pid != getpid()) {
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

// ---- Why a device cannot be used -----------------------------------------------------------------

std::string user_name(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string mode_text(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) ? letters[8 - bit] : '-';
  return text;
}

bool process_in_group(gid_t gid) {
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  return std::find(groups, groups + std::max(count, 0), gid) != groups + std::max(count, 0);
}

bool user_listed_in_group(gid_t gid) {
  const group* g = getgrgid(gid);
  if (g == nullptr) return false;
  const std::string me = user_name(geteuid());
  for (char** member = g->gr_mem; *member != nullptr; ++member) {
    if (me == *member) return true;
  }
  return false;
}

// Owner, group and mode, and the group to join when joining it is what would let us in: the device
// grants its group read and write, the group is not root's, and we are not in it yet. A
// pseudo-terminal belongs to the user who opened it: no group helps there.
std::string permission_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "permission denied";
  std::string reason = "permission denied (owner " + shown_name(user_name(st.st_uid)) + ", group " +
                       shown_name(group_name(st.st_gid)) + ", mode " + mode_text(st.st_mode) + ")";
  const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (is_pty_slave(st) || !group_may || st.st_gid == 0 || process_in_group(st.st_gid)) return reason;
  const std::string name = shown_name(group_name(st.st_gid));
  if (user_listed_in_group(st.st_gid)) {
    return reason + "; you are in the " + name + " group since this session began: log in again";
  }
  return reason + "; add your user to the " + name + " group (sudo usermod -aG " + name +
         " \"$USER\") and log in again";
}

// The process names of the others that /proc shows holding the device open (a user sees only its
// own processes there).
std::vector<std::string> holders(dev_t device, bool* modem_manager) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string me = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == me) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (const dirent* fd = readdir(fds)) {
      struct stat st {};
      if (fd->d_name[0] == '.' || ::stat((fd_dir + "/" + fd->d_name).c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) && st.st_rdev == device) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::string name;
    std::ifstream(("/proc/" + pid + "/comm").c_str()) >> name;
    if (name == "ModemManager") *modem_manager = true;
    found.push_back(shown_name(name) + " (pid " + pid + ")");
  }
  closedir(proc);
  return found;
}

bool looks_like_modem_port(const std::string& path) {
  char resolved[PATH_MAX];
  const std::string name = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  return name.find("/ttyACM") != std::string::npos || name.find("/ttyUSB") != std::string::npos;
}

std::string busy_reason(const std::string& path, Holding holding) {
  std::string reason = "in use";
  switch (holding) {
    case Holding::exclusive:
      reason += ": another program holds it in exclusive mode";
      break;
    case Holding::lock:
      reason += ": another program holds its lock";
      break;
    case Holding::lock_file:
      reason += ": locked by " + shown_name(lock_file_path(path));
      break;
    case Holding::unknown:
      reason += "; another program holds it";
      break;
  }
  struct stat st {};
  bool modem_manager = false;
  std::vector<std::string> found;
  if (::stat(path.c_str(), &st) == 0) found = holders(st.st_rdev, &modem_manager);
  for (size_t i = 0; i < found.size(); ++i) reason += (i == 0 ? " (open in " : ", ") + found[i];
  if (!found.empty()) reason += ")";
  if (modem_manager || (found.empty() && looks_like_modem_port(path))) {
    reason += "; ModemManager takes modem ports: stop it (sudo systemctl stop ModemManager) or give "
              "the device the udev property ID_MM_DEVICE_IGNORE=1";
  }
  return reason;
}

}  // namespace

bool SerialDevice::open(const std::string& path, int* error) {
  release();
  holding_ = Holding::unknown;
  if (live_lock_file(path)) {
    holding_ = Holding::lock_file;
    *error = EBUSY;
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    if (errno == EBUSY) holding_ = Holding::exclusive;  // the kernel's answer to TIOCEXCL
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
  } else if (ioctl(fd, TIOCEXCL) != 0 || !configure(fd)) {
    failure = errno;
  }
  if (failure != 0) {
    if (holding_ != Holding::exclusive) (void)ioctl(fd, TIOCNXCL);
    ::close(fd);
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
  serial_struct serial {};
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

void SerialDevice::release() {
  if (fd_ < 0) return;
  serial_struct serial {};
  if (saved_serial_flags_ >= 0 && ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
    serial.flags = saved_serial_flags_;
    (void)ioctl(fd_, TIOCSSERIAL, &serial);
  }
  saved_serial_flags_ = -1;
  // Some pseudo-terminals keep the exclusive flag after the last close: give it back first.
  (void)ioctl(fd_, TIOCNXCL);
  // Whatever the kernel still holds for the line is dropped, so the close cannot wait for it.
  if (!pseudo_terminal_) (void)tcflush(fd_, TCOFLUSH);
  ::close(fd_);  // also drops the flock
  fd_ = -1;
  pseudo_terminal_ = false;
  kind_ = LineKind::pseudo_terminal;
  strategy_ = line_strategy(kind_);
}

LineKind line_kind_of(const std::string& sysfs_char_dir, dev_t device) {
  const std::string link = sysfs_char_dir + "/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device)) + "/device/subsystem";
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return LineKind::uart;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  const std::string bus = slash ? slash + 1 : target;
  return bus == "usb-serial" || bus == "usb" ? LineKind::usb : LineKind::uart;
}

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

std::string open_failure_line(const std::string& path, int error, bool named_by_user, Holding holding) {
  std::string reason;
  switch (error) {
    case EACCES:
    case EPERM:
      reason = permission_reason(path);
      break;
    case EBUSY:
    case EWOULDBLOCK:
      reason = busy_reason(path, holding);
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
  return "mfw: cannot use serial device " + shown_name(path) + ": " + reason + "\n";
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
  } else if (live_lock_file(path)) {
    look.problem = open_failure_line(path, EBUSY, named_by_user, Holding::lock_file);
  } else if (flock_holder(st) != 0) {
    look.problem = open_failure_line(path, EBUSY, named_by_user, Holding::lock);
  } else if (no_uart_there(st)) {
    look.problem = open_failure_line(path, EIO, named_by_user);
  }
  return look;
}

std::string device_choice_line(const std::string& path, bool named_by_user, uint16_t base_address) {
  if (named_by_user) return "mfw: serial device " + shown_name(path) + " (from MFW_DEVICE)\n";
  return "mfw: serial device " + shown_name(path) + ", the port at I/O address " + hex_address(base_address) +
         " (MFW_DEVICE names another)\n";
}

}  // namespace host
