// What every back end must say for the same cause at a device's open, typed out once: the Linux and
// the Windows tests each map a row to their system's own error and expect these very lines.
#pragma once

namespace same_cause {

enum class Cause { in_use, not_found };

struct Row {
  Cause cause;
  bool named_by_user;  // MFW_DEVICE named the device, rather than the port's address
  const char* told;    // for a device named COM3
};

constexpr Row ROWS[] = {
    {Cause::in_use, true, "mfw: cannot use serial device COM3: in use: another program holds it\n"},
    {Cause::not_found, true, "mfw: cannot use serial device COM3: no such device; check MFW_DEVICE\n"},
    {Cause::not_found, false,
     "mfw: cannot use serial device COM3: no such device; the port does not exist (set MFW_DEVICE to the "
     "device to use)\n"},
};

}  // namespace same_cause
