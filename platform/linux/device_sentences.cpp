// The sentences that tell a Linux user which device stands for the port and why it cannot be used.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/posix/account_names.h"
#include "platform/posix/device_facts.h"
#include "platform/shown_name.h"

namespace host {

using platform::shown_name;

namespace {

// ---- Why a device cannot be used -----------------------------------------------------------------

std::string mode_text(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) ? letters[8 - bit] : '-';
  return text;
}

bool process_in_group(gid_t gid) {
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  return std::find(groups, groups + std::max(count, 0), gid) != groups + std::max(count, 0);
}

// Owner, group and mode, and the group to join when joining it is what would let us in: the device
// grants its group read and write, the group is not root's, and we are not in it yet. A
// pseudo-terminal belongs to the user who opened it: no group helps there. Without the name service
// (the static build) whether the user is listed in the group is not known: no hint then.
std::string permission_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "permission denied";
  std::string reason = "permission denied (owner " + shown_name(user_name(st.st_uid)) + ", group " +
                       shown_name(group_name(st.st_gid)) + ", mode " + mode_text(st.st_mode) + ")";
  const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (is_pty_slave(st) || !group_may || st.st_gid == 0 || process_in_group(st.st_gid)) return reason;
  const std::optional<bool> listed = user_listed_in_group(st.st_gid);
  if (!listed) return reason;
  const std::string name = shown_name(group_name(st.st_gid));
  if (*listed) {
    return reason + "; you are in the " + name + " group since this session began: log in again";
  }
  return reason + "; add your user to the " + name + " group (sudo usermod -aG " + name +
         " \"$USER\") and log in again";
}

// The process names of the others that /proc shows holding the device open (a user sees only its
// own processes there).
std::vector<std::string> holders(dev_t device, bool* modem_manager) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string me = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == me) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (const dirent* fd = readdir(fds)) {
      struct stat st {};
      if (fd->d_name[0] == '.' || ::stat((fd_dir + "/" + fd->d_name).c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) && st.st_rdev == device) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::string name;
    std::ifstream(("/proc/" + pid + "/comm").c_str()) >> name;
    if (name == "ModemManager") *modem_manager = true;
    found.push_back(shown_name(name) + " (pid " + pid + ")");
  }
  closedir(proc);
  return found;
}

bool looks_like_modem_port(const std::string& path) {
  char resolved[PATH_MAX];
  const std::string name = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  return name.find("/ttyACM") != std::string::npos || name.find("/ttyUSB") != std::string::npos;
}

std::string busy_reason(const std::string& path, Holding holding) {
  std::string reason = "in use";
  switch (holding) {
    case Holding::exclusive: reason += ": another program holds it in exclusive mode"; break;
    case Holding::lock: reason += ": another program holds its lock"; break;
    case Holding::lock_file: {
      reason += ": locked by " + shown_name(lock_file_path(path));
      const long pid = live_lock_file(path);
      if (pid != 0) reason += " (pid " + std::to_string(pid) + ")";
      break;
    }
    case Holding::unknown: reason += "; another program holds it"; break;
  }
  struct stat st {};
  bool modem_manager = false;
  std::vector<std::string> found;
  if (::stat(path.c_str(), &st) == 0) found = holders(st.st_rdev, &modem_manager);
  for (size_t i = 0; i < found.size(); ++i) reason += (i == 0 ? " (open in " : ", ") + found[i];
  if (!found.empty()) reason += ")";
  if (modem_manager || (found.empty() && looks_like_modem_port(path))) {
    reason +=
        "; ModemManager takes modem ports: stop it (sudo systemctl stop ModemManager) or give "
        "the device the udev property ID_MM_DEVICE_IGNORE=1";
  }
  return reason;
}

}  // namespace

std::string open_failure_line(const std::string& path, int error, bool named_by_user, Holding holding) {
  std::string reason;
  switch (error) {
    case EACCES:
    case EPERM: reason = permission_reason(path); break;
    case EBUSY:
    case EWOULDBLOCK: reason = busy_reason(path, holding); break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      reason = named_by_user
                   ? "no such device; check MFW_DEVICE"
                   : "no such device; the port does not exist (set MFW_DEVICE to the device to use)";
      break;
    case ENOTTY: reason = "not a terminal device"; break;
    case EIO: reason = "input/output error; no serial hardware answers there"; break;
    default: reason = std::strerror(error); break;
  }
  return "mfw: cannot use serial device " + shown_name(path) + ": " + reason + "\n";
}

std::string missing_port_line(uint16_t base_address) {
  return "mfw: no serial port at I/O address " + hex_address(base_address) +
         "; the port does not exist (set MFW_DEVICE to the device to use)\n";
}

std::string own_terminal_line(const std::string& path, const char* which) {
  return "mfw: cannot use serial device " + shown_name(path) + ": it is mfw's own terminal (" + which +
         "); set MFW_DEVICE to the modem's device\n";
}

DeviceLook look_at_device(const std::string& path, bool named_by_user, const int* own_fds) {
  DeviceLook look;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    look.problem = open_failure_line(path, errno, named_by_user);
    return look;
  }
  if (!S_ISCHR(st.st_mode) || outside_tty_class(st)) {
    look.problem = open_failure_line(path, ENOTTY, named_by_user);
    return look;
  }
  if (const char* which = own_fds != nullptr ? own_terminal(st, own_fds) : nullptr) {
    look.problem = own_terminal_line(path, which);
    return look;
  }
  look.pseudo_terminal = is_pty_slave(st);
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    look.problem = open_failure_line(path, errno, named_by_user);
  } else if (live_lock_file(path)) {
    look.problem = open_failure_line(path, EBUSY, named_by_user, Holding::lock_file);
  } else if (flock_holder(st) != 0) {
    look.problem = open_failure_line(path, EBUSY, named_by_user, Holding::lock);
  } else if (no_uart_there(st)) {
    look.problem = open_failure_line(path, EIO, named_by_user);
  }
  return look;
}

std::string device_choice_line(const std::string& path, bool named_by_user, uint16_t base_address) {
  if (named_by_user) return "mfw: serial device " + shown_name(path) + " (from MFW_DEVICE)\n";
  return "mfw: serial device " + shown_name(path) + ", the port at I/O address " + hex_address(base_address) +
         " (MFW_DEVICE names another)\n";
}

}  // namespace host
