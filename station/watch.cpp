/*
 * Keeps one non-blocking inotify descriptor over a single folder. start must come first, since the
 * other two calls use fd_. look_again adds the watch once the folder exists and reports the
 * entries already in it, and read_events drains the queued events into lists of full paths that
 * appeared or went. When the folder itself is deleted or moved, watch_ goes back to -1, so the
 * next look_again adds the watch again and reports the folder's contents anew.
 */
#include "station/watch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace station {

namespace {

constexpr uint32_t EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Watch::~Watch() {
  if (fd_ >= 0) close(fd_);
}

bool Watch::start(std::string& problem) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    problem = std::string("inotify_init1: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void Watch::look_again(std::vector<std::string>& appeared) {
  // While a watch is held this returns at once, so it can be called on every pass; a failed add,
  // as when the folder is still missing, leaves watch_ at -1 for the next try.
  if (watch_ >= 0) return;
  watch_ = inotify_add_watch(fd_, folder_.c_str(), EVENTS | IN_ONLYDIR);
  if (watch_ < 0) return;
  // What was there before the watch began counts as plugged in now.
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder_.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // Sorted so entries already present are reported in name order, whatever order the directory
  // lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) appeared.push_back(folder_ + "/" + name);
}

void Watch::read_events(std::vector<std::string>& appeared, std::vector<std::string>& went) {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue makes read fail and ends the drain.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each record is the fixed header followed by len bytes of name, so the next record starts
      // right after them.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->wd != watch_) continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // IN_IGNORED means the kernel has already dropped the watch, so it is removed by hand only
        // for the self events.
        if (!(event->mask & IN_IGNORED)) inotify_rm_watch(fd_, watch_);
        watch_ = -1;  // looked for again from now on
        continue;
      }
      // An event without a name concerns the folder itself, not an entry.
      if (event->len == 0) continue;
      const std::string path = folder_ + "/" + event->name;
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) appeared.push_back(path);
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) went.push_back(path);
    }
  }
}

}  // namespace station
