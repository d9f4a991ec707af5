#include "platform/record/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace record {

namespace {

constexpr mode_t OURS_ONLY = 0600;

// Why an opened file is not one to write into; empty when it is (and then it is ours alone).
std::string refusal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid()) return "the file belongs to another user";
  if ((st.st_mode & 07777) != OURS_ONLY && fchmod(fd, OURS_ONLY) != 0) return std::strerror(errno);
  return "";
}

}  // namespace

// O_NONBLOCK only for the open itself, so a FIFO planted at the path cannot hold it; the checks are
// made on the opened descriptor, so nothing can be swapped in between.
int open_to_append(const std::string& path, std::string* problem) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
             OURS_ONLY);
  if (fd < 0) {
    *problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  *problem = refusal(fd);
  if (problem->empty() && fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) *problem = std::strerror(errno);
  if (!problem->empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace record
