// A program run as a child process with its standard output and error on pipes: for the end-to-end
// tests and the benchmarks that run build/mfw against build/modemsim. Header only; POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

struct ChildOptions {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::vector<std::string> environment;  // NAME=value, in place of this process's NAME if it has one
  std::string directory;                 // working directory; empty: this process's
  // Standard input, output and error on a new pseudo-terminal that becomes the child's controlling
  // terminal, set as a shell leaves it; out() is then what the terminal shows.
  bool terminal = false;
  std::vector<int> ignored_signals;        // started with these ignored, as nohup or trap '' leave them
  rlim_t file_size_limit = RLIM_INFINITY;  // ulimit -f, in bytes
  // Descriptors of this process the child gets, each at a number of its own: {ours, the child's}.
  std::vector<std::pair<int, int>> passed_fds;
};

class Child {
 public:
  explicit Child(const ChildOptions& options) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    std::string terminal_name;
    if (options.terminal) {
      terminal_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal_fd_ < 0 || grantpt(terminal_fd_) != 0 || unlockpt(terminal_fd_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      terminal_name = ptsname(terminal_fd_);
      tcgetattr(terminal_fd_, &modes_at_start_);
      out[0] = dup(terminal_fd_);
    } else if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    // Everything the child needs is built before fork: between fork and exec only async-signal-safe
    // calls are made.
    std::vector<char*> args;
    for (const std::string& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& mine : options.environment) {
        replaced = replaced || entry.compare(0, entry.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
      }
      if (!replaced) env_strings.push_back(entry);
    }
    for (const std::string& e : options.environment) env_strings.push_back(e);
    std::vector<char*> env;
    for (const std::string& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (options.terminal) {
        setsid();
        const int tty = open(terminal_name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0) _exit(125);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(tty, fd);
      } else {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
      }
      for (const auto& [ours, theirs] : options.passed_fds) {
        // dup2 onto the same number would keep close-on-exec.
        if (ours == theirs ? fcntl(ours, F_SETFD, 0) != 0 : dup2(ours, theirs) < 0) _exit(126);
      }
      if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
      for (int ignored : options.ignored_signals) ::signal(ignored, SIG_IGN);
      if (options.file_size_limit != RLIM_INFINITY) {
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    if (!options.terminal) {
      close(out[1]);
      close(err[1]);
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      reap(true);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(terminal_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !exited_; }
  void signal(int sig) {
    if (running()) kill(pid_, sig);
  }

  // The next line of standard output (without its line feed), or nothing when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t end = out_.find('\n', line_start_);
      if (end != std::string::npos) {
        std::string line = out_.substr(line_start_, end - line_start_);
        line_start_ = end + 1;
        return line;
      }
      if (Clock::now() >= deadline || out_fd_ < 0) return std::nullopt;
      pump(deadline);
    }
  }

  // The modes of the child's terminal (with ChildOptions::terminal): as it got them, and now. A pty
  // master answers with its terminal's modes.
  const termios& modes_at_start() const { return modes_at_start_; }
  termios modes_now() const {
    termios now{};
    tcgetattr(terminal_fd_, &now);
    return now;
  }

  // Keys typed on the child's terminal (with ChildOptions::terminal).
  void type(const std::string& keys) {
    if (terminal_fd_ >= 0) (void)!::write(terminal_fd_, keys.data(), keys.size());
  }

  // Takes in output until `text` has appeared at or after `from`; where it ends, or nothing when it
  // did not appear in time.
  std::optional<size_t> await_output(const std::string& text, std::chrono::milliseconds timeout,
                                     size_t from = 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t at = out_.find(text, std::min(from, out_.size()));
      if (at != std::string::npos) return at + text.size();
      if (Clock::now() >= deadline || out_fd_ < 0) return std::nullopt;
      pump(deadline);
    }
  }

  // Waits for the child to end, taking in its output; kills it when it runs past `timeout`. True
  // when it ended by itself.
  bool wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) {
      pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
      reap(false);
    }
    if (running()) {
      kill(pid_, SIGKILL);
      reap(true);
      drain();
      return false;
    }
    drain();
    return true;
  }

  // After wait(): how it ended and what it printed.
  bool exited_normally() const { return exited_ && WIFEXITED(status_); }
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int ending_signal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  double wall_seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }
  double cpu_seconds() const {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  void reap(bool block) {
    if (exited_) return;
    int status = 0;
    pid_t r;
    do {
      r = wait4(pid_, &status, block ? 0 : WNOHANG, &usage_);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      ended_ = Clock::now();
    }
  }

  // Reads whatever the pipes offer until `until`.
  void pump(Clock::time_point until) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (out_fd_ < 0 && err_fd_ < 0) {
      if (left > 0) usleep(static_cast<useconds_t>(std::min<long long>(left, 20) * 1000));
      return;
    }
    if (poll(fds, 2, static_cast<int>(std::max<long long>(left, 0))) <= 0) return;
    read_from(out_fd_, out_, fds[0].revents);
    read_from(err_fd_, err_, fds[1].revents);
  }

  // Everything still in the pipes once the child has ended (a grandchild may hold them: not for long).
  void drain() {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) {
      pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
  }

  static void read_from(int& fd, std::string& into, short revents) {
    if (fd < 0 || revents == 0) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int terminal_fd_ = -1;  // the pseudo-terminal's master, for typing
  termios modes_at_start_{};
  std::string out_, err_;
  size_t line_start_ = 0;
  bool exited_ = false;
  int status_ = 0;
  rusage usage_{};
  Clock::time_point started_, ended_;
};

}  // namespace e2e
