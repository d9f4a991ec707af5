// What can be learnt of a terminal device without opening it, shared by the device's open and the
// sentences that tell why it cannot be used.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace host {

bool is_pty_slave(const struct stat& st);        // a Unix98 pseudo-terminal's slave side
std::string hex_address(uint16_t base_address);  // "0x2F8"
// sysfs places the character device outside the tty class (/dev/null, a disk...); false when it
// cannot tell.
bool outside_tty_class(const struct stat& st);
// The UUCP lock file of a device (/var/lock/LCK..ttyS1), as other serial programs write it.
std::string lock_file_path(const std::string& path);
// A lock file whose process still lives (its pid in ASCII, or as a binary int from older programs).
bool live_lock_file(const std::string& path);
// The pid of a process holding a flock on the device's inode, from /proc/locks; 0 when none.
long flock_holder(const struct stat& st);
// A ttyS port whose sysfs type is 0 (PORT_UNKNOWN): the driver found no UART at its address.
bool no_uart_there(const struct stat& st);

}  // namespace host
