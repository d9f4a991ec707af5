/*
 * Starts one mfw child wired to two pipes and reads both back line by line without blocking. start
 * builds argv and the environment before fork, so the child only redirects descriptors and calls
 * execve. The parent keeps the read ends, made non-blocking, for the caller's poll loop.
 * read_lines gathers bytes into a per-pipe buffer, hands out complete lines, and closes the
 * descriptor once the pipe ends. parse_progress_line turns each progress line into a Progress
 * value, with NONE for anything it does not recognize.
 */
#include "station/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace station {

namespace {

// The descriptor number mfw finds its progress pipe at.
constexpr int CHILD_PROGRESS_FD = 3;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Progress parse_progress_line(const std::string& line) {
  Progress p;
  auto number = [&](size_t from) {
    char* end = nullptr;
    const long value = std::strtol(line.c_str() + from, &end, 10);
    // A number counts only when digits were read and nothing follows them; otherwise the result is
    // -1, which the checks below reject. For example, "percent 42" gives 42, while "percent 42%"
    // gives -1.
    return end != line.c_str() + from && *end == '\0' ? static_cast<int>(value) : -1;
  };
  if (line.rfind("phase ", 0) == 0) {
    p.kind = Progress::PHASE;
    p.phase = line.substr(6);
  } else if (line.rfind("percent ", 0) == 0 && number(8) >= 0 && number(8) <= 100) {
    p.kind = Progress::PERCENT;
    p.number = number(8);
  } else if (line.rfind("end ", 0) == 0 && number(4) >= 0) {
    p.kind = Progress::END;
    p.number = number(4);
  }
  return p;
}

bool Run::start(const RunSetup& setup, const std::string& device, std::string& problem) {
  int output[2], progress[2];
  // O_CLOEXEC keeps these pipe ends out of this and later runs' programs after execve, except for
  // the copies dup2 makes at 1, 2 and 3.
  if (pipe2(output, O_CLOEXEC) != 0) {
    problem = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(progress, O_CLOEXEC) != 0) {
    problem = std::string("pipe2: ") + std::strerror(errno);
    close(output[0]);
    close(output[1]);
    return false;
  }
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = {setup.mfw, "/q", "/p"};
  if (!setup.rate.empty()) args.push_back("/b=" + setup.rate);
  std::vector<std::string> env_strings;
  // Inherited MFW_DEVICE and MFW_PROGRESS_FD are dropped and set anew below. An inherited
  // MFW_REPORT is kept only when the station has no report of its own.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "MFW_DEVICE" || name == "MFW_PROGRESS_FD" ||
        (name == "MFW_REPORT" && !setup.report.empty())) {
      continue;
    }
    env_strings.push_back(entry);
  }
  env_strings.push_back("MFW_DEVICE=" + device);
  env_strings.push_back("MFW_PROGRESS_FD=" + std::to_string(CHILD_PROGRESS_FD));
  if (!setup.report.empty()) env_strings.push_back("MFW_REPORT=" + setup.report);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env_strings, so those vectors must not change
  // before execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  started_ = Clock::now();
  pid_ = fork();
  if (pid_ < 0) {
    problem = std::string("fork: ") + std::strerror(errno);
    for (int fd : {output[0], output[1], progress[0], progress[1]}) close(fd);
    return false;
  }
  if (pid_ == 0) {
    // A process group of its own: the terminal's Ctrl-C is the station's to handle, not the run's.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    // The station blocks SIGINT, SIGTERM and others for its signalfd, and the mask survives
    // execve. Clearing it lets mfw receive the SIGTERM the station passes on.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    // dup2 clears close-on-exec, except when the numbers are already equal.
    if (progress[1] == CHILD_PROGRESS_FD)
      fcntl(CHILD_PROGRESS_FD, F_SETFD, 0);
    else
      dup2(progress[1], CHILD_PROGRESS_FD);
    execve(argv[0], argv.data(), envp.data());
    // 127 when execve fails, which result_word names "not-started".
    _exit(127);
  }
  close(output[1]);
  close(progress[1]);
  output_fd_ = output[0];
  progress_fd_ = progress[0];
  // Non-blocking read ends let read_lines drain until EAGAIN without stalling the loop.
  for (int fd : {output_fd_, progress_fd_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

Run::~Run() {
  close_fd(output_fd_);
  close_fd(progress_fd_);
}

bool Run::read_lines(int& fd, std::string& buffer, std::vector<std::string>& lines) {
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A short read took all there was: the next poll tells of more, without a read that finds none.
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    // A full chunk may mean more is waiting, so the pipe is read again; EINTR is retried too.
    if (n == static_cast<ssize_t>(sizeof chunk) || (n < 0 && errno == EINTR)) continue;
    // End of file, or any error other than EAGAIN, ends the pipe.
    const bool ended = n == 0 || (n < 0 && errno != EAGAIN);
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(buffer.substr(start, end - start));
    }
    // An incomplete tail stays in the buffer for the next call; for example, "percent 4" waits
    // there for its "2\n".
    buffer.erase(0, start);
    if (ended) {
      if (!buffer.empty()) lines.push_back(buffer);  // a last line without its line feed
      buffer.clear();
      // With fd at -1, later calls return false at once, and the poll loop no longer lists this
      // pipe.
      close_fd(fd);
      return false;
    }
    return true;
  }
}

}  // namespace station
