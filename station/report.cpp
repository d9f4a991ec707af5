/*
 * Keeps one descriptor open on the record file and turns each event into a single JSON line,
 * handed to the kernel with one write call. open must succeed before write does anything. A failed
 * open leaves the descriptor at -1, and every later write then returns at once. write adds the
 * same four leading keys to every line.
 */
#include "station/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "station/table.h"

namespace station {

Report::~Report() {
  if (fd_ >= 0) close(fd_);
}

bool Report::open(const std::string& path, std::string& problem) {
  std::error_code error;
  path_ = std::filesystem::absolute(path, error).string();
  // If the absolute path cannot be formed, the path as given is kept, relative or not.
  if (error) path_ = path;
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from
  // waiting on a FIFO. The fstat check below then refuses anything that is not a regular file.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0) {
    problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return false;
  }
  struct stat facts {};
  if (fstat(fd_, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    problem = "it is not a regular file";
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void Report::write(const char* event, nlohmann::ordered_json fields) {
  if (fd_ < 0) return;
  nlohmann::ordered_json line = {
      {"format", "mfw-station"}, {"version", 1}, {"event", event}, {"time", utc_now()}};
  // A field with the same name as one of the four leading keys replaces that key's value in place.
  // Other fields follow the leading keys in their own order.
  line.update(fields);
  // Names from the filesystem may hold any byte: replaced, never refused.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const ssize_t written = ::write(fd_, text.data(), text.size());
  // Only the first failed or short write is told, because failed_ stays set afterwards.
  if (written != static_cast<ssize_t>(text.size()) && !failed_) {
    failed_ = true;
    const std::string message = "mfw-station: the report " + printable(path_) + " could not be written: " +
                                (written < 0 ? std::strerror(errno) : "short write") + "\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
  }
}

std::string utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[40];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // The milliseconds are written where strftime stopped, at offset n; for example, 123456789 ns
  // becomes ".123Z".
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}

}  // namespace station
