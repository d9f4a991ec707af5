// The folder the station watches for adapters (/dev/serial/by-id): an entry that appears is a
// plug-in, one that goes is a removal. udev removes the folder with its last adapter, so a folder
// that is not there is looked for again until it is.
#pragma once

#include <string>
#include <vector>

namespace station {

class Watch {
 public:
  explicit Watch(std::string folder) : folder_(std::move(folder)) {}
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Starts inotify; false with `problem` set when it cannot. The folder may be missing.
  bool start(std::string& problem);
  int fd() const { return fd_; }
  bool watching() const { return watch_ >= 0; }
  const std::string& folder() const { return folder_; }

  // Once the folder is watched (at once, or later when it appears): every entry in it, as plugged in.
  // Then, after fd() is readable: what appeared and what went (full paths).
  void look_again(std::vector<std::string>& appeared);
  void read_events(std::vector<std::string>& appeared, std::vector<std::string>& went);

 private:
  std::string folder_;
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace station
