#include "platform/linux/linux_line.h"

#include <sys/stat.h>

#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/posix/device_facts.h"

namespace host {

LinuxLine::LinuxLine(Options options)
    : SerialLine(LINUX_DEVICES, options.kind), options_(std::move(options)) {}

std::string LinuxLine::device_path(uint16_t base_address) const {
  return options_.device.empty() ? find_tty_for_port(options_.sysfs_tty, base_address) : options_.device;
}

// Looked at without opening it: an open may move the modem lines, and nothing may reach the modem
// before the user has said Y.
realtime::LineLook LinuxLine::look(uint16_t base_address) {
  const std::string path = device_path(base_address);
  realtime::LineLook look;
  if (path.empty()) {
    look.reason.cause = realtime::LineCause::no_port;
    return look;
  }
  const DeviceLook device = look_at_device(path, !options_.device.empty(), options_.own_fds);
  look.reason = device.reason;
  look.simulator = device.pseudo_terminal;
  return look;
}

realtime::LineReason LinuxLine::open(uint16_t base_address) {
  const std::string path = device_path(base_address);
  const bool named = !options_.device.empty();
  facts_.name = path;
  if (path.empty()) return realtime::LineReason{realtime::LineCause::no_port, {}, named, {}, {}};
  // Nothing goes to the user's own terminal, not even the open's change of its modes.
  struct stat st {};
  const char* own = ::stat(path.c_str(), &st) == 0 ? own_terminal(st, options_.own_fds) : nullptr;
  if (own != nullptr) return own_terminal_reason(path, named, own);
  const int error = open_device(path);
  if (error != 0) return open_failure_reason(path, error, named, holding());
  return {};
}

}  // namespace host
