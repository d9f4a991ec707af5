// Pseudo-terminals and child processes for the tests and benchmarks that run build/mfw, build/modemsim
// or a piece of the machine in a process of its own, in real time: every wait has a deadline. Header
// only; POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pseudo-terminal: the test holds the master as the far end (a serial line's, or the screen and
// keyboard of a terminal); the slave is what the program opens. Raw, it is a line; otherwise it has
// the modes a new terminal gets. A spare slave descriptor keeps the master from seeing a hang-up
// between users, and the slave's modes readable once they have gone.
struct Pty {
  enum Modes { raw, as_created };

  int master = -1;
  int spare_slave = -1;
  std::string slave;

  explicit Pty(Modes modes = raw, bool hold_slave = true) : holds_slave_(hold_slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
    if (modes == raw) {
      termios t{};
      tcgetattr(master, &t);
      cfmakeraw(&t);
      tcsetattr(master, TCSANOW, &t);
    }
    if (hold_slave) spare_slave = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (spare_slave >= 0) close(spare_slave);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master >= 0 && !slave.empty() && (spare_slave >= 0 || !holds_slave_); }

  // The slave's modes, as the master reads them.
  termios modes() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }

  void send(const std::string& bytes) const { (void)!::write(master, bytes.data(), bytes.size()); }

  // What arrives at the master within `timeout_s`, until `count` bytes have come.
  std::string receive(size_t count, double timeout_s) const {
    std::string got;
    const auto start = Clock::now();
    while (got.size() < count && seconds_since(start) < timeout_s) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char bytes[4096];
      const ssize_t n = ::read(master, bytes, sizeof bytes);
      if (n > 0) got.append(bytes, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  bool holds_slave_;
};

// A pipe held by the test; either end may go to a child (ChildOptions::passed_fds).
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_write();
    if (read_end >= 0) close(read_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  // Everything available now, without waiting.
  std::string drain() const {
    std::string got;
    for (;;) {
      pollfd p{read_end, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return got;
      char bytes[4096];
      const ssize_t n = ::read(read_end, bytes, sizeof bytes);
      if (n <= 0) return got;
      got.append(bytes, static_cast<size_t>(n));
    }
  }
};

// Where one of the child's standard descriptors leads. `standard`: its terminal if it has one, else
// for a program /dev/null for input and a pipe to the test for output and error, and for a body this
// process's own (`inherited`).
enum class Stream { standard, terminal, pipe, null, closed, inherited };

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Run in the child in place of a program, when argv is empty; its return ends the child with 127.
  std::function<void()> body;
  std::vector<std::string> environment;  // NAME=value, in place of this process's NAME if it has one
  std::vector<std::string> unset;        // prefixes of this process's variables the child goes without
  std::vector<std::string> kept;         // names kept all the same
  std::string directory;                 // working directory; empty: this process's
  // Standard input, output and error on a new pseudo-terminal that becomes the child's controlling
  // terminal, set as a shell leaves it; out() is then what the terminal shows.
  bool terminal = false;
  // The same with a pseudo-terminal of the test's own: its slave's path. The test reads its master.
  std::string terminal_device;
  Stream input = Stream::standard, output = Stream::standard, error = Stream::standard;
  bool own_process_group = false;          // a process group of its own, as a shell's job
  std::vector<int> ignored_signals;        // started with these ignored, as nohup or trap '' leave them
  rlim_t file_size_limit = RLIM_INFINITY;  // ulimit -f, in bytes
  bool no_core_dump = false;               // ulimit -c 0: a fault leaves no core file behind
  // Descriptors of this process the child gets, each at a number of its own: {ours, the child's}.
  std::vector<std::pair<int, int>> passed_fds;
  // Last before the program starts (or the body runs); system calls only.
  std::function<void()> before_exec;
};

// A child process, started at construction; killed, if it still runs, when the object goes. The child
// never returns into the test's code and never flushes this process's stdio buffers: it ends by exec
// or _exit, and those buffers are emptied before the fork in case a body ends with exit().
class Child {
 public:
  explicit Child(const ChildOptions& options) {
    const bool on_terminal = options.terminal || !options.terminal_device.empty();
    const bool body = options.argv.empty();
    const auto route = [on_terminal, body](Stream s, Stream otherwise) {
      if (s != Stream::standard) return s;
      return on_terminal ? Stream::terminal : body ? Stream::inherited : otherwise;
    };
    const Stream input = route(options.input, Stream::null);
    const Stream output = route(options.output, Stream::pipe);
    const Stream error = route(options.error, Stream::pipe);
    std::string terminal_name = options.terminal_device;
    if (options.terminal) {
      terminal_ = std::make_unique<Pty>(Pty::as_created, false);
      if (!terminal_->ok()) throw std::runtime_error("no pseudo-terminal");
      terminal_name = terminal_->slave;
      modes_at_start_ = terminal_->modes();
      out_fd_ = fcntl(terminal_->master, F_DUPFD_CLOEXEC, 0);
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((input == Stream::pipe && pipe2(in, O_CLOEXEC) != 0) ||
        (output == Stream::pipe && pipe2(out, O_CLOEXEC) != 0) ||
        (error == Stream::pipe && pipe2(err, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe2 failed");
    }
    // Everything the child needs is built before fork: between fork and exec only system calls.
    std::vector<std::string> env_strings = environment(options);
    std::vector<char*> args, env;
    for (const std::string& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    std::fflush(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int tty = -1;
      if (!terminal_name.empty()) {
        setsid();
        tty = open(terminal_name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0) _exit(125);
      }
      if (options.own_process_group) setpgid(0, 0);
      if (!lead(STDIN_FILENO, input, in[0], tty, O_RDONLY) ||
          !lead(STDOUT_FILENO, output, out[1], tty, O_WRONLY) ||
          !lead(STDERR_FILENO, error, err[1], tty, O_WRONLY)) {
        _exit(126);
      }
      // The test's ends go: a body, which is not exec'd, would otherwise keep its own input open.
      for (int fd : {tty, in[0], in[1], out[0], out[1], err[0], err[1], out_fd_}) {
        if (fd > STDERR_FILENO) close(fd);
      }
      if (terminal_) close(terminal_->master);
      for (const auto& [ours, theirs] : options.passed_fds) {
        // dup2 onto the same number would keep close-on-exec.
        if (ours == theirs ? fcntl(ours, F_SETFD, 0) != 0 : dup2(ours, theirs) < 0) _exit(126);
      }
      if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
      for (int ignored : options.ignored_signals) ::signal(ignored, SIG_IGN);
      if (options.no_core_dump) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_CORE, &none) != 0) _exit(126);
      }
      if (options.file_size_limit != RLIM_INFINITY) {
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      if (options.before_exec) options.before_exec();
      if (options.argv.empty()) {
        if (options.body) options.body();
        _exit(127);
      }
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    if (options.own_process_group) setpgid(pid_, pid_);  // whichever of the two comes first
    for (int fd : {in[0], out[1], err[1]}) close_fd(fd);
    in_fd_ = terminal_ ? terminal_->master : in[1];
    if (!terminal_) out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      reap(true);
    }
    if (!terminal_) close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !exited_; }
  // Looks again without waiting: false once it has ended.
  bool still_running() {
    reap(false);
    return running();
  }
  void signal(int sig) {
    if (running()) kill(pid_, sig);
  }

  // Waits until it has stopped (SIGSTOP, SIGTTOU, ...); false when it ended or went on running
  // past `timeout`.
  bool await_stop(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) {
      if (reap(false, true)) return true;
      pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    }
    return false;
  }

  // Keys typed on its terminal (ChildOptions::terminal), or bytes into its input pipe.
  void type(const std::string& keys) {
    if (in_fd_ >= 0) (void)!::write(in_fd_, keys.data(), keys.size());
  }
  // The input pipe's writer goes away: the child reads the end of its input.
  void close_input() {
    if (!terminal_) close_fd(in_fd_);
  }

  // Standard output's reader goes away (a pager that was quit, `| head`): from now on what the child
  // writes there meets a pipe that nobody reads.
  void close_output() { close_fd(out_fd_); }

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

  // The modes of the child's terminal (with ChildOptions::terminal): as it got them, and now. A pty
  // master answers with its terminal's modes.
  const termios& modes_at_start() const { return modes_at_start_; }
  termios modes_now() const { return terminal_ ? terminal_->modes() : termios{}; }

  // The terminal goes away, as when its window is closed or the ssh session is lost (with
  // ChildOptions::terminal): what it showed so far is kept, the master is closed, and the kernel
  // hangs up the child's side (SIGHUP to the child, which leads the terminal's session).
  void hang_up() {
    pump(Clock::now());
    close_fd(out_fd_);
    in_fd_ = -1;
    terminal_.reset();
  }

  // Takes in its output until it ends, for at most `timeout`; true once it has ended.
  bool await_end(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) {
      pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
      reap(false);
    }
    return !running();
  }

  // Waits for the child to end, taking in its output; kills it when it runs past `timeout`. True
  // when it ended by itself.
  bool wait(std::chrono::milliseconds timeout) {
    const bool ended = await_end(timeout);
    if (!ended) {
      kill(pid_, SIGKILL);
      reap(true);
    }
    drain();
    return ended;
  }

  // After wait(): how it ended and what it printed.
  int status() const { return status_; }  // as waitpid tells it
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

  // This process's environment as the options change it.
  static std::vector<std::string> environment(const ChildOptions& options) {
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    const auto left_out = [&](const std::string& name) {
      for (const std::string& mine : options.environment) {
        if (name_of(mine) == name) return true;
      }
      for (const std::string& kept : options.kept) {
        if (kept == name) return false;
      }
      for (const std::string& prefix : options.unset) {
        if (name.rfind(prefix, 0) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!left_out(name_of(*e))) env.push_back(*e);
    }
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    return env;
  }

  // In the child: standard descriptor `fd` as `stream` says; `pipe_end` is the child's end of its pipe.
  static bool lead(int fd, Stream stream, int pipe_end, int tty, int null_mode) {
    switch (stream) {
      case Stream::terminal: return tty == fd || dup2(tty, fd) == fd;
      case Stream::pipe: return dup2(pipe_end, fd) == fd;
      case Stream::closed: close(fd); return true;
      case Stream::null: {
        const int null = open("/dev/null", null_mode);
        if (null < 0 || (null != fd && dup2(null, fd) != fd)) return false;
        if (null != fd) close(null);
        return true;
      }
      default: return true;
    }
  }

  // True when it is found stopped (only looked for with `stops`).
  bool reap(bool block, bool stops = false) {
    if (exited_) return false;
    int status = 0;
    pid_t r;
    do {
      r = wait4(pid_, &status, (block ? 0 : WNOHANG) | (stops ? WUNTRACED : 0), &usage_);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    exited_ = true;
    status_ = status;
    ended_ = Clock::now();
    return false;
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
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::unique_ptr<Pty> terminal_;  // with ChildOptions::terminal: the master, for typing
  termios modes_at_start_{};
  std::string out_, err_;
  size_t line_start_ = 0;
  bool exited_ = false;
  int status_ = 0;
  rusage usage_{};
  Clock::time_point started_, ended_;
};

}  // namespace test_support
