// The system calls the POSIX back end makes on the serial line, the console and the files, as one
// table of function pointers that start as the real calls. A test replaces an entry to make the
// call fail (EIO, EAGAIN, EINTR), read nothing or take part of a write, and puts the real one back
// with restore_system_calls(); nothing else ever changes the table.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>

namespace host {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* bytes, size_t count);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*fcntl)(int fd, int command, int argument);
  int (*fstat)(int fd, struct stat* st);
  int (*isatty)(int fd);
  int (*flock)(int fd, int operation);
  int (*tcgetattr)(int fd, termios* modes);
  int (*tcsetattr)(int fd, int when, const termios* modes);
  int (*tcflush)(int fd, int queue);
};

// The real calls.
extern const SystemCalls REAL_SYSTEM_CALLS;
// The calls in force.
extern SystemCalls system_calls;

inline void restore_system_calls() { system_calls = REAL_SYSTEM_CALLS; }

}  // namespace host
