#include "platform/linux/linux_line.h"

#include <sys/stat.h>

#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/posix/device_facts.h"
#include "platform/shown_name.h"

namespace host {

LinuxLine::LinuxLine(Options options)
    : SerialLine(LINUX_DEVICES, options.kind), options_(std::move(options)) {}

std::string LinuxLine::device_path(uint16_t base_address) const {
  return options_.device.empty() ? find_tty_for_port(options_.sysfs_tty, base_address) : options_.device;
}

// Looked at without opening it: an open may move the modem lines, and nothing may reach the modem
// before the user has said Y.
realtime::LineLook LinuxLine::look(uint16_t base_address) {
  const bool named = !options_.device.empty();
  const std::string path = device_path(base_address);
  realtime::LineLook look;
  look.device = path;
  if (path.empty()) {
    look.problem = missing_port_line(base_address);
    look.refusal = "a port that is not a pseudo-terminal";
  } else {
    look.choice = device_choice_line(path, named, base_address);
    const DeviceLook device = look_at_device(path, named, options_.own_fds);
    look.problem = device.problem;
    look.simulator = device.pseudo_terminal;
    look.refusal = platform::shown_name(path);
  }
  look.refusal = "mfw: refusing to download the demonstration image into " + look.refusal +
                 ": only a pseudo-terminal such as modemsim's may take it; set "
                 "MFW_DEMO_IMAGE=1 if this device leads to the simulator\n";
  return look;
}

std::string LinuxLine::open(uint16_t base_address) {
  const std::string path = device_path(base_address);
  facts_.name = path;
  if (path.empty()) return missing_port_line(base_address);
  // Nothing goes to the user's own terminal, not even the open's change of its modes.
  struct stat st {};
  const char* own = ::stat(path.c_str(), &st) == 0 ? own_terminal(st, options_.own_fds) : nullptr;
  if (own != nullptr) return own_terminal_line(path, own);
  const int error = open_device(path);
  if (error != 0) return open_failure_line(path, error, !options_.device.empty(), holding());
  return {};
}

}  // namespace host
