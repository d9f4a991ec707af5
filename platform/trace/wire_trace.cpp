#include "platform/trace/wire_trace.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace wire {

namespace {

constexpr size_t BYTES_A_LINE = 16;

uint64_t now_ns() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

// The trace may be asked for in a directory others can write to (/tmp), by a user who may be root:
// a link planted there must not lead the write elsewhere, and a file of somebody else's is never
// emptied or written into. O_NONBLOCK only for the open, so a FIFO without a reader cannot hold it.
std::string WireTrace::open(const std::string& path) {
  close();
#ifdef _WIN32
  (void)path;
  return "a trace is kept on Linux only";  // mfw.exe never asks for one
#else
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
    problem = "the file belongs to another user";
  } else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    problem = std::strerror(errno);
  } else if (fcntl(fd, F_SETFL, O_WRONLY) != 0 || (file_ = fdopen(fd, "w")) == nullptr) {
    problem = std::strerror(errno);
  }
  if (!problem.empty()) {
    ::close(fd);
    return problem;
  }
  start_ = now_ns();
  rate_ = 0;
  return "";
#endif
}

std::string WireTrace::start(const std::string& path, const std::vector<std::string>& heading_lines) {
  const std::string problem = open(path);
  if (!problem.empty()) return problem;
  heading("mfw trace");
  for (const std::string& line : heading_lines) heading(line);
  started();
  return "";
}

void WireTrace::device_opened(const std::string& path, bool pseudo_terminal, const char* line_kind) {
#ifdef _WIN32
  const std::string real = path;
#else
  char resolved[PATH_MAX];
  const std::string real = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
#endif
  note("line " + path + " opened (" + (pseudo_terminal ? "pseudo-terminal " : "device ") + real +
       ", line kind " + line_kind + "): DTR RTS up");
}

void WireTrace::ended(int exit_code, const std::string& how) {
  note("end exit " + std::to_string(exit_code) + (how.empty() ? "" : ": " + how));
}

void WireTrace::close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

// A failed write ends the trace, told once; what the file holds stays as it is.
void WireTrace::flush() {
  if (file_ == nullptr) return;
  if (std::ferror(file_) == 0 && std::fflush(file_) == 0) return;
  const std::string reason = std::strerror(errno != 0 ? errno : EIO);
  std::fclose(file_);
  file_ = nullptr;
  if (report_) report_(reason);
}

void WireTrace::stamp() {
  const uint64_t elapsed = now_ns() - start_;
  std::fprintf(file_, "%7llu.%06llu ", static_cast<unsigned long long>(elapsed / 1000000000u),
               static_cast<unsigned long long>(elapsed % 1000000000u / 1000u));
}

void WireTrace::heading(const std::string& text) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "# %s\n", text.c_str());
  flush();
}

void WireTrace::started() {
  if (file_ == nullptr) return;
#ifndef _WIN32
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  tm utc{};
  gmtime_r(&wall.tv_sec, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  std::fprintf(file_, "# started: %s.%06ld UTC\n", date, wall.tv_nsec / 1000);
#endif
  flush();
}

void WireTrace::rate(uint32_t bits_per_second) {
  if (file_ == nullptr || bits_per_second == rate_) return;
  rate_ = bits_per_second;
  stamp();
  std::fprintf(file_, "rate %lu bit/s\n", static_cast<unsigned long>(bits_per_second));
  flush();
}

void WireTrace::note(const std::string& text) {
  if (file_ == nullptr) return;
  stamp();
  std::fprintf(file_, "%s\n", text.c_str());
  flush();
}

void WireTrace::data(char direction, const uint8_t* bytes, size_t count) {
  if (file_ == nullptr) return;
  for (size_t at = 0; at < count; at += BYTES_A_LINE) {
    stamp();
    std::fputc(direction, file_);
    for (size_t i = at; i < count && i < at + BYTES_A_LINE; ++i) std::fprintf(file_, " %02X", bytes[i]);
    std::fputc('\n', file_);
  }
  flush();
}

}  // namespace wire
