// What only Linux tells of terminal devices, from sysfs and /proc, and what only its drivers do: the
// device system (serial_device.h) of the Linux back end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/posix/serial_device.h"

namespace host {

// A pseudo-terminal's slave side, sysfs's kind of the rest (line_kind_of), the adapters' low_latency
// mode and the UART's transmitter-empty bit.
extern const DeviceSystem LINUX_DEVICES;

bool is_pty_slave(const struct stat& st);  // a Unix98 pseudo-terminal's slave side
// sysfs places the character device outside the tty class (/dev/null, a disk...); false when it
// cannot tell.
bool outside_tty_class(const struct stat& st);
// The pid of a process holding a flock on the device's inode, from /proc/locks; 0 when none.
long flock_holder(const struct stat& st);
// A ttyS port whose sysfs type is 0 (PORT_UNKNOWN): the driver found no UART at its address.
bool no_uart_there(const struct stat& st);

// The kind of the character device `device` from sysfs (`sysfs_char_dir` is normally /sys/dev/char):
// a USB serial adapter's tty sits on the usb-serial bus (ttyUSB) or on a USB interface (ttyACM);
// every other terminal that is no pseudo-terminal counts as a UART.
LineKind line_kind_of(const std::string& sysfs_char_dir, dev_t device);

// The device, in `device_dir`, of the ttyS port whose /sys/class/tty/ttyS*/port holds
// `base_address` (ttyS1 for 0x2F8 on a standard PC); empty when no port sits there.
std::string find_tty_for_port(const std::string& sysfs_tty_dir, uint16_t base_address,
                              const std::string& device_dir = "/dev");

}  // namespace host
