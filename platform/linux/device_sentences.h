// The sentences that tell a Linux user which device stands for the port and why it cannot be used.
#pragma once

#include <cstdint>
#include <string>

#include "platform/posix/serial_device.h"

namespace host {

// The one line (with its line end) that tells a Linux user why the device cannot be used and what
// to do about it. `named_by_user`: the path came from MFW_DEVICE rather than from the port lookup.
std::string open_failure_line(const std::string& path, int error, bool named_by_user,
                              Holding holding = Holding::unknown);
std::string missing_port_line(uint16_t base_address);

// What can be learnt of a device without opening it: an open may move the modem lines (the kernel
// raises DTR), and nothing may reach the modem before the user has said Y.
struct DeviceLook {
  bool pseudo_terminal = false;  // the slave side of a pseudo-terminal: a simulator, never a modem
  std::string problem;           // the reason line when it cannot be used; empty when it looks usable
};
// `own_fds`: mfw's standard input, output and error, a device that is one of their terminals (or
// /dev/tty) is refused: the wake-up would go to the user's screen.
DeviceLook look_at_device(const std::string& path, bool named_by_user, const int* own_fds = nullptr);
// The line that refuses mfw's own terminal (`which`: "standard input", ...) as the serial device.
std::string own_terminal_line(const std::string& path, const char* which);

// The line that names the device and how it was chosen.
std::string device_choice_line(const std::string& path, bool named_by_user, uint16_t base_address);

}  // namespace host
