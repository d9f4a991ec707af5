// The serial end on Linux: the port's device found through sysfs (or named by MFW_DEVICE), looked at
// before it is opened, and the reasons it cannot be used as a Linux system tells them.
#pragma once

#include <string>

#include "platform/posix/serial_line.h"

namespace host {

class LinuxLine final : public SerialLine {
 public:
  struct Options {
    std::string device;  // MFW_DEVICE; empty: the ttyS at the selected base
    std::string sysfs_tty = "/sys/class/tty";
    std::string kind;            // MFW_LINE_KIND (serial_line.h)
    int own_fds[3] = {0, 1, 2};  // standard input, output and error: never taken as the device
  };

  explicit LinuxLine(Options options);

  realtime::LineLook look(uint16_t base_address) override;
  realtime::LineReason open(uint16_t base_address) override;

 private:
  std::string device_path(uint16_t base_address) const;

  Options options_;
};

}  // namespace host
