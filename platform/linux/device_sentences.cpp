// Why a device cannot be used, as a Linux system tells it: the cause, its own words (owner, group and
// mode; who holds it) and the hint a Linux user needs (the group to join, ModemManager to stop).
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
using realtime::LineCause;

namespace {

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

// Owner, group and mode.
std::string permission_words(const struct stat& st) {
  return "owner " + shown_name(user_name(st.st_uid)) + ", group " + shown_name(group_name(st.st_gid)) +
         ", mode " + mode_text(st.st_mode);
}

// The group to join when joining it is what would let us in: the device grants its group read and
// write, the group is not root's, and we are not in it yet. A pseudo-terminal belongs to the user who
// opened it: no group helps there. Without the name service (the static build) whether the user is
// listed in the group is not known: no hint then.
std::string group_hint(const struct stat& st) {
  const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (is_pty_slave(st) || !group_may || st.st_gid == 0 || process_in_group(st.st_gid)) return {};
  const std::optional<bool> listed = user_listed_in_group(st.st_gid);
  if (!listed) return {};
  const std::string name = shown_name(group_name(st.st_gid));
  if (*listed) return "you are in the " + name + " group since this session began: log in again";
  return "add your user to the " + name + " group (sudo usermod -aG " + name + " \"$USER\") and log in again";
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

// Who holds it and how, and the others that hold it open; the hint when ModemManager may be the one.
void explain_busy(const std::string& path, Holding holding, realtime::LineReason* reason) {
  switch (holding) {
    case Holding::exclusive: reason->words = "another program holds it in exclusive mode"; break;
    case Holding::lock: reason->words = "another program holds its lock"; break;
    case Holding::lock_file: {
      reason->words = "locked by " + shown_name(lock_file_path(path));
      const long pid = live_lock_file(path);
      if (pid != 0) reason->words += " (pid " + std::to_string(pid) + ")";
      break;
    }
    case Holding::unknown: reason->words = "another program holds it"; break;
  }
  struct stat st {};
  bool modem_manager = false;
  std::vector<std::string> found;
  if (::stat(path.c_str(), &st) == 0) found = holders(st.st_rdev, &modem_manager);
  for (size_t i = 0; i < found.size(); ++i) reason->words += (i == 0 ? " (open in " : ", ") + found[i];
  if (!found.empty()) reason->words += ")";
  if (modem_manager || (found.empty() && looks_like_modem_port(path))) {
    reason->hint =
        "ModemManager takes modem ports: stop it (sudo systemctl stop ModemManager) or give the device "
        "the udev property ID_MM_DEVICE_IGNORE=1";
  }
}

}  // namespace

realtime::LineReason open_failure_reason(const std::string& path, int error, bool named_by_user,
                                         Holding holding) {
  realtime::LineReason reason{LineCause::other, path, named_by_user, {}, {}};
  struct stat st {};
  switch (error) {
    case EACCES:
    case EPERM:
      reason.cause = LineCause::permission_denied;
      if (::stat(path.c_str(), &st) != 0) break;
      reason.words = permission_words(st);
      reason.hint = group_hint(st);
      break;
    case EBUSY:
    case EWOULDBLOCK:
      reason.cause = LineCause::in_use;
      explain_busy(path, holding, &reason);
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO: reason.cause = LineCause::not_found; break;
    case ENOTTY: reason.cause = LineCause::not_a_terminal; break;
    case EIO: reason.cause = LineCause::no_hardware; break;
    default: reason.words = std::strerror(error); break;
  }
  return reason;
}

realtime::LineReason own_terminal_reason(const std::string& path, bool named_by_user, const char* which) {
  return realtime::LineReason{LineCause::own_terminal, path, named_by_user, which, {}};
}

DeviceLook look_at_device(const std::string& path, bool named_by_user, const int* own_fds) {
  DeviceLook look;
  look.reason.device = path;
  look.reason.named_by_user = named_by_user;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    look.reason = open_failure_reason(path, errno, named_by_user);
    return look;
  }
  if (!S_ISCHR(st.st_mode) || outside_tty_class(st)) {
    look.reason = open_failure_reason(path, ENOTTY, named_by_user);
    return look;
  }
  if (const char* which = own_fds != nullptr ? own_terminal(st, own_fds) : nullptr) {
    look.reason = own_terminal_reason(path, named_by_user, which);
    return look;
  }
  look.pseudo_terminal = is_pty_slave(st);
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    look.reason = open_failure_reason(path, errno, named_by_user);
  } else if (live_lock_file(path)) {
    look.reason = open_failure_reason(path, EBUSY, named_by_user, Holding::lock_file);
  } else if (flock_holder(st) != 0) {
    look.reason = open_failure_reason(path, EBUSY, named_by_user, Holding::lock);
  } else if (no_uart_there(st)) {
    look.reason = open_failure_reason(path, EIO, named_by_user);
  }
  return look;
}

}  // namespace host
