#include "platform/record/progress_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace record {

std::string ProgressLines::start(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return "descriptor " + std::to_string(fd) + " is not open";
  if ((flags & O_ACCMODE) == O_RDONLY) return "descriptor " + std::to_string(fd) + " is not open for writing";
  fd_ = fd;
  return "";
}

// The descriptor's flags are not ours to change (it may be shared with a shell or a terminal), so
// a line goes out only when the descriptor has room now. This process is its one writer, and room
// only grows between the look and the write: a line far shorter than a pipe's buffer then goes
// whole, at once.
void ProgressLines::line(const std::string& text) {
  if (fd_ < 0) return;
  const std::string whole = text + "\n";
  pollfd room{fd_, POLLOUT, 0};
  if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0 || (room.revents & (POLLERR | POLLNVAL)) != 0) {
    ++lost_;
    return;
  }
  ssize_t n;
  do {
    n = ::write(fd_, whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(whole.size())) ++lost_;
}

}  // namespace record
