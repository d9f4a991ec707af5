/*
 * Defines the real call table and the table in force, which starts as a copy of it; open, ioctl
 * and fcntl pass through wrappers because their fixed pointer types cannot point at the variadic
 * calls.
 */
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace host {

namespace {

int open_call(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int ioctl_call(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int fcntl_call(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

}  // namespace

constexpr SystemCalls REAL_SYSTEM_CALLS = {
    open_call, ::close,  ::read,  ::write,     ioctl_call,  fcntl_call,
    ::fstat,   ::isatty, ::flock, ::tcgetattr, ::tcsetattr, ::tcflush,
};

SystemCalls system_calls = REAL_SYSTEM_CALLS;

}  // namespace host
