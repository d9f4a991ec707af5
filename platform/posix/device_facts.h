// What any Unix tells of a terminal device without opening it (its UUCP lock file, whether it is one
// of our own terminals), shared by the device's open and the reasons that tell why it cannot be used.
#pragma once

#include <sys/stat.h>

#include <string>

namespace host {

// The directory of the UUCP lock files: /run/lock, or /var/lock where there is no /run/lock.
// MFW_LOCK_DIR names another, for tests only.
std::string lock_directory();
// The UUCP lock file of a device, as other serial programs write it: LCK.. and the last component of
// the device's own path, links resolved (/run/lock/LCK..ttyUSB0 for a /dev/serial/by-id link,
// /run/lock/LCK..3 for /dev/pts/3).
std::string lock_file_path(const std::string& path);
// The pid of the live process whose lock file names the device (its pid in ASCII, or as a binary int
// from older programs); 0 when there is none, it is ours, or its process has gone.
long live_lock_file(const std::string& path);
// Takes the device's lock file for this process: the pid in ten columns and a line end, the usual
// form. A stale one (its process gone) is removed first. false, with `holder` set, when a live
// process holds it; true also where no lock file can be written (no such directory, no right to
// write there): the flock and the exclusive mode still hold the device then. `written` says whether
// there is a file of ours to remove.
bool take_lock_file(const std::string& path, long* holder, bool* written);

// Which of mfw's own descriptors `fds` (standard input, output and error) is the terminal device
// `st` leads to ("standard output"), or "the controlling terminal" for /dev/tty; nullptr when none.
const char* own_terminal(const struct stat& st, const int fds[3]);

}  // namespace host
