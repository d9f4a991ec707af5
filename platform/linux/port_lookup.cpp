// Which device stands for a port, and what kind of line lies behind it, from sysfs.
#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/linux/linux_devices.h"

namespace host {

// Follows major:minor/device/subsystem under the char-device directory and uses its last path
// component: usb-serial or usb means LineKind::usb; anything else, or a link that cannot be read,
// means uart.
LineKind line_kind_of(const std::string& sysfs_char_dir, dev_t device) {
  const std::string link = sysfs_char_dir + "/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device)) + "/device/subsystem";
  char target[PATH_MAX];
  // One byte is held back for the terminator, which readlink does not write.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return LineKind::uart;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  const std::string bus = slash ? slash + 1 : target;
  return bus == "usb-serial" || bus == "usb" ? LineKind::usb : LineKind::uart;
}

std::string find_tty_for_port(const std::string& sysfs_tty_dir, uint16_t base_address,
                              const std::string& device_dir) {
  DIR* dir = opendir(sysfs_tty_dir.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("ttyS", 0) != 0) continue;
    std::ifstream port_file(sysfs_tty_dir + "/" + name + "/port");
    std::string text;
    if (!(port_file >> text)) continue;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str(), &end, 16);
    // The port file holds hexadecimal: "2f8" parses to 0x2F8 and matches base 0x2F8; text that
    // does not parse, or port 0, is skipped.
    if (end == text.c_str() || port == 0 || port != base_address) continue;
    // The first match in directory order wins, and its path is built under device_dir, not under
    // sysfs.
    found = device_dir + "/" + name;
    break;
  }
  closedir(dir);
  return found;
}

}  // namespace host
