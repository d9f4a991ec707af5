#include "platform/trace/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wire {

namespace {

bool is_dev_null(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// Empty when a file of this kind and owner may be written, otherwise why not. `fd` is the file
// opened, or -1 when it is only looked at.
std::string refusal(const struct stat& st, int fd) {
  if (S_ISREG(st.st_mode)) return st.st_uid == geteuid() ? "" : "the file belongs to another user";
  if (is_dev_null(st)) return "";
  if (S_ISFIFO(st.st_mode)) return st.st_uid == geteuid() ? "" : "the FIFO belongs to another user";
  if (S_ISCHR(st.st_mode) && fd >= 0 && isatty(fd)) return "it is a terminal, not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
  return "it is not a regular file";
}

// Why the open failed, in the user's words where the system's would mislead.
std::string open_failure(const std::string& path, int error) {
  if (error == ELOOP) return "it is a symbolic link";
  if (error != ENXIO) return std::strerror(error);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
  return "nothing reads the FIFO";
}

}  // namespace

PrivateFile open_private_file(const std::string& path, Existing existing) {
  PrivateFile file;
  // A device is refused before it is opened: opening one can act on it (a serial port raises DTR).
  // The look decides nothing else; the opened file is checked again below.
  struct stat seen {};
  if (lstat(path.c_str(), &seen) == 0 && (S_ISCHR(seen.st_mode) || S_ISBLK(seen.st_mode))) {
    file.problem = refusal(seen, -1);
    if (!file.problem.empty()) return file;
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC |
                    (existing == Existing::appended ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    file.problem = open_failure(path, errno);
    return file;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    file.problem = std::strerror(errno);
  } else {
    file.problem = refusal(st, fd);
  }
  if (file.problem.empty() && S_ISREG(st.st_mode)) {
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
      file.problem = std::strerror(errno);
    else if (existing == Existing::emptied && ftruncate(fd, 0) != 0)
      file.problem = std::strerror(errno);
    else if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
      file.problem = std::strerror(errno);
  }
  if (!file.problem.empty()) {
    ::close(fd);
    return file;
  }
  file.fd = fd;
  file.fifo = S_ISFIFO(st.st_mode);
  return file;
}

}  // namespace wire
