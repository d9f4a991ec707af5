#include "platform/posix/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/system_calls.h"

namespace host {

intptr_t Files::file_open(const char* name) {
  // Only a regular file counts, as on DOS, where opening a directory fails; O_NONBLOCK keeps a FIFO
  // of that name from holding the open until a writer comes.
  const int fd = system_calls.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (system_calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      system_calls.fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    system_calls.close(fd);
    return -1;
  }
  return fd;
}

long Files::file_read(intptr_t file, uint8_t* bytes, size_t count) {
  ssize_t n;
  do {
    n = system_calls.read(static_cast<int>(file), bytes, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

void Files::file_close(intptr_t file) { system_calls.close(static_cast<int>(file)); }

}  // namespace host
