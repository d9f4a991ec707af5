// Why a device cannot be used, as a Linux system can tell it: the cause, the system's own words and
// what the user can do. The machine says it (platform/realtime/line_sentences.h).
#pragma once

#include <string>

#include "platform/posix/serial_device.h"
#include "platform/realtime/line_reason.h"

namespace host {

// Why the device cannot be used, for errno's `error` at its open. `named_by_user`: the path came
// from MFW_DEVICE rather than from the port lookup. `holding`: what holds it, for EBUSY.
realtime::LineReason open_failure_reason(const std::string& path, int error, bool named_by_user,
                                         Holding holding = Holding::unknown);
// The device is mfw's own terminal (`which`: "standard input", ...): the wake-up would go to the
// user's screen.
realtime::LineReason own_terminal_reason(const std::string& path, bool named_by_user, const char* which);

// What can be learnt of a device without opening it: an open may move the modem lines (the kernel
// raises DTR), and nothing may reach the modem before the user has said Y.
struct DeviceLook {
  bool pseudo_terminal = false;  // the slave side of a pseudo-terminal: a simulator, never a modem
  realtime::LineReason reason;   // the device; cause none when it looks usable
};
// `own_fds`: mfw's standard input, output and error, a device that is one of their terminals (or
// /dev/tty) is refused.
DeviceLook look_at_device(const std::string& path, bool named_by_user, const int* own_fds = nullptr);

}  // namespace host
