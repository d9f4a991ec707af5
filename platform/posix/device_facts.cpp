#include "platform/posix/device_facts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host {

std::string lock_directory() {
  const char* chosen = std::getenv("MFW_LOCK_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  struct stat st {};
  return ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/var/lock";
}

std::string lock_file_path(const std::string& path) {
  char resolved[PATH_MAX];
  const std::string device = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  const size_t slash = device.rfind('/');
  return lock_directory() + "/LCK.." + (slash == std::string::npos ? device : device.substr(slash + 1));
}

namespace {

// The pid a lock file holds; 0 when none can be read.
long lock_file_pid(const std::string& lock) {
  std::ifstream file(lock, std::ios::binary);
  if (!file) return 0;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0 && text.size() == sizeof(int)) {
    int binary = 0;
    std::memcpy(&binary, text.data(), sizeof binary);
    pid = binary;
  }
  return pid > 0 ? pid : 0;
}

bool alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

long live_lock_file(const std::string& path) {
  const long pid = lock_file_pid(lock_file_path(path));
  return pid != getpid() && alive(pid) ? pid : 0;
}

namespace {

// A file of ours in the lock directory holding `text` whole, readable by all whatever the umask
// (other programs read it to learn who holds the device); false when none can be written there.
bool write_whole(const std::string& name, const char* text, size_t length) {
  (void)unlink(name.c_str());  // a leftover of an earlier process with our pid
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool whole = fchmod(fd, 0644) == 0 && ::write(fd, text, length) == static_cast<ssize_t>(length);
  ::close(fd);
  if (!whole) (void)unlink(name.c_str());
  return whole;
}

}  // namespace

// The file is written whole under a name of our own and then linked to the lock's name, so no other
// program ever reads it empty and takes it for stale.
bool take_lock_file(const std::string& path, long* holder, bool* written) {
  *holder = 0;
  *written = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return true;  // no device to lock
  const std::string lock = lock_file_path(path);
  const std::string own = lock_directory() + "/LTMP." + std::to_string(getpid());
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  // Nowhere to write one (no such directory, no right to write there): the other locks still hold.
  if (!write_whole(own, text, static_cast<size_t>(length))) return true;
  for (int attempt = 0; attempt < 2 && !*written && *holder == 0; ++attempt) {
    if (link(own.c_str(), lock.c_str()) == 0) {
      *written = true;
    } else if (errno != EEXIST) {
      break;
    } else if (const long pid = lock_file_pid(lock); pid == getpid()) {
      *written = true;  // ours already
    } else if (alive(pid)) {
      *holder = pid;
    } else if (unlink(lock.c_str()) != 0) {  // stale: its process has gone, or it holds no pid
      break;
    }
  }
  (void)unlink(own.c_str());
  return *holder == 0;
}

const char* own_terminal(const struct stat& st, const int fds[3]) {
  if (!S_ISCHR(st.st_mode)) return nullptr;
  struct stat controlling {};
  if (::stat("/dev/tty", &controlling) == 0 && S_ISCHR(controlling.st_mode) &&
      st.st_rdev == controlling.st_rdev) {
    return "the controlling terminal";
  }
  static const char* const NAMES[] = {"standard input", "standard output", "standard error"};
  for (int i = 0; i < 3; ++i) {
    struct stat mine {};
    if (fds[i] >= 0 && isatty(fds[i]) == 1 && fstat(fds[i], &mine) == 0 && S_ISCHR(mine.st_mode) &&
        mine.st_rdev == st.st_rdev) {
      return NAMES[i];
    }
  }
  return nullptr;
}

}  // namespace host
