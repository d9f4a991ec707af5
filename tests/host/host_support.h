// Helpers for the host machine's tests: pseudo-terminal pairs, pipes, and waiting on the main line
// in real time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host_machine.h"
#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/realtime/line_sentences.h"

namespace host_test {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The line the machine tells for a device's reason.
inline std::string told(const realtime::LineReason& reason) {
  return realtime::problem_sentence(reason, COM2_BASE);
}

// CPU time of the whole process (all its threads), in seconds.
inline double process_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A pseudo-terminal: the test holds the master as the far end; the slave is what the machine
// opens. A spare slave descriptor keeps the master from seeing a hang-up between users.
struct Pty {
  int master = -1;
  int spare_slave = -1;
  std::string slave;

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    spare_slave = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (spare_slave >= 0) close(spare_slave);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master >= 0 && spare_slave >= 0; }

  // The slave's settings, as the master reads them.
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
};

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

// A machine on `device` whose standard error is `error_fd` and standard output `output_fd`, with
// `null_fd` as its keyboard: no signals caught, no screen, our own image.
struct MachineSetup {
  host::LinuxEnds::Options ends;
  realtime::RealtimeMachine::Options machine;
};
inline MachineSetup machine_on(const std::string& device, int null_fd, int output_fd, int error_fd) {
  MachineSetup o;
  o.ends.catch_signals = false;
  o.ends.input_fd = null_fd;
  o.ends.output_fd = output_fd;
  o.ends.error_fd = error_fd;
  o.ends.terminal = "";
  o.ends.device = device;
  o.machine.generated_image = false;
  return o;
}

// The main line waits as the program does, between polls of `done`, for at most `timeout_s`.
template <class Done>
bool wait_until(Done done, double timeout_s) {
  const auto start = Clock::now();
  while (!done()) {
    if (seconds_since(start) > timeout_s) return false;
    wait_for_interrupt();  // the timer tick wakes it at least 18 times a second
  }
  return true;
}

}  // namespace host_test
