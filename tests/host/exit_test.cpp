// The ways a run on the host ends, and the break key, each in a child process whose controlling
// terminal is a pseudo-terminal held by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "host_support.h"
#include "platform/linux/host_machine.h"
#include "serial/ticks.h"

using host_test::Clock;
using host_test::seconds_since;
using test_support::Child;
using test_support::ChildOptions;

namespace {

// A terminal as a shell leaves it: canonical, echoing, with signals.
void make_cooked(const host_test::Pty& pty) {
  termios t = pty.modes();
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_iflag |= ICRNL | IXON;
  tcsetattr(pty.master, TCSANOW, &t);
}

// Runs `body` in a child whose session's terminal is `pty` (standard input and output too; standard
// error stays this program's). A normal end there flushes the child's stdio buffers, which the
// harness empties before it forks: what the test binary printed so far (kept back when its output
// is a file or a pipe) never reaches the child's output as well.
std::unique_ptr<Child> spawn(const host_test::Pty& pty, std::function<void()> body,
                             std::vector<std::pair<int, int>> passed_fds = {}) {
  ChildOptions options;
  options.body = std::move(body);
  options.terminal_device = pty.slave;
  options.error = test_support::Stream::inherited;
  options.no_core_dump = true;  // SIGQUIT's own ending writes no core file here
  options.passed_fds = std::move(passed_fds);
  return std::make_unique<Child>(options);
}

void signal_ready(const host_test::Pipe& ready) { (void)!write(ready.write_end, "r", 1); }

bool await_ready(const host_test::Pipe& ready) {
  pollfd p{ready.read_end, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  char c = 0;
  return read(ready.read_end, &c, 1) == 1;
}

// The child's status, or -1 when it does not end within `timeout_s` (it is killed then).
int await_end(Child& child, double timeout_s) {
  return child.wait(std::chrono::milliseconds(static_cast<int>(timeout_s * 1000))) ? child.status() : -1;
}

void expect_same_modes(const termios& after, const termios& before) {
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VQUIT], before.c_cc[VQUIT]);
  EXPECT_EQ(after.c_cc[VSUSP], before.c_cc[VSUSP]);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

enum class WayOut { sigterm, sighup, sigquit, exit_with_code };

struct ExitCase {
  const char* name;
  WayOut way;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class HostExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HostExit, RestoresTheTerminalAndReleasesTheSerialDevice) {
  const ExitCase c = GetParam();
  host_test::Pty terminal;
  host_test::Pty line;
  ASSERT_TRUE(terminal.ok() && line.ok());
  make_cooked(terminal);
  const termios before = terminal.modes();
  host_test::Pipe ready;
  host_test::Pipe go;

  const auto child = spawn(terminal, [&] {
    host::LinuxEnds::Options o;
    o.device = line.slave;
    host::HostMachine machine(o, {});
    (void)port_in(0x2F8 + 5);  // the program touches the UART: the device is opened
    set_cursor_shape(CURSOR_HIDDEN);
    keyboard_lock_install();
    signal_ready(ready);
    if (c.way == WayOut::exit_with_code) {
      char byte = 0;
      (void)!read(go.read_end, &byte, 1);
      exit_with_code(5);
    }
    for (;;) wait_for_interrupt();
  });
  ASSERT_TRUE(await_ready(ready));
  const termios during = terminal.modes();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw, and the lock makes keys inert

  switch (c.way) {
    case WayOut::sigterm: child->signal(SIGTERM); break;
    case WayOut::sighup: child->signal(SIGHUP); break;
    case WayOut::sigquit: child->signal(SIGQUIT); break;
    case WayOut::exit_with_code: (void)!write(go.write_end, "g", 1); break;
  }
  const int status = await_end(*child, 5.0);
  ASSERT_NE(status, -1) << "the child did not end";
  if (c.way == WayOut::exit_with_code) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    const int expected = c.way == WayOut::sigterm ? SIGTERM : c.way == WayOut::sighup ? SIGHUP : SIGQUIT;
    EXPECT_EQ(WTERMSIG(status), expected);
  }

  expect_same_modes(terminal.modes(), before);
  const std::string shown = terminal.receive(1 << 16, 0.2);
  const size_t hidden = shown.find("\x1b[?25l");
  EXPECT_NE(hidden, std::string::npos);
  EXPECT_NE(shown.find("\x1b[?25h", hidden), std::string::npos) << "cursor left hidden";

  // The exclusive hold on the device is given back.
  const int device = open(line.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(device, 0) << "the device is still held";
  int exclusive = 1;
  EXPECT_EQ(ioctl(device, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(device);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HostExit,
    ::testing::Values(ExitCase{"Sigterm", WayOut::sigterm}, ExitCase{"Sighup", WayOut::sighup},
                      ExitCase{"Sigquit", WayOut::sigquit}, ExitCase{"ExitWithCode", WayOut::exit_with_code}),
    [](const ::testing::TestParamInfo<ExitCase>& tested) { return std::string(tested.param.name); });

// Ctrl-S stops the terminal's output while the program writes; a SIGTERM must still end the run at
// once and give the terminal its modes back.
TEST(HostExitWithOutputStopped, SigtermEndsTheRunAndRestoresTheModes) {
  host_test::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  make_cooked(terminal);
  const termios before = terminal.modes();
  host_test::Pipe ready;

  const auto child = spawn(terminal, [&] {
    host::HostMachine machine;
    set_cursor_shape(CURSOR_HIDDEN);
    signal_ready(ready);
    for (;;) print_line("Erasing *FLASH* memory..........................................");
  });
  ASSERT_TRUE(await_ready(ready));
  terminal.send("\x13");  // Ctrl-S: the keyboard is not locked, so the terminal stops its output
  (void)terminal.receive(1 << 20, 0.5);
  child->signal(SIGTERM);
  const auto signalled = Clock::now();
  const int status = await_end(*child, 5.0);
  terminal.send("\x11");
  ASSERT_NE(status, -1) << "the child did not end";
  EXPECT_LT(seconds_since(signalled), 2.0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  expect_same_modes(terminal.modes(), before);
}

// At a normal end, standard output waits for its reader however slow it is, and loses nothing; a
// signal still ends that wait at once. The child's output is a pipe that holds part of it; the
// rest waits in the console's queue and its buffer when the child ends.
struct SlowReaderCase {
  const char* name;
  bool signalled;  // SIGTERM comes while the output waits; otherwise the reader takes it all
};

void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }

class HostEndWithASlowReader : public ::testing::TestWithParam<SlowReaderCase> {};

TEST_P(HostEndWithASlowReader, WaitsForTheReaderButNotForASignal) {
  const SlowReaderCase c = GetParam();
  host_test::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  host_test::Pipe out;
  host_test::Pipe ready;
  // One page of pipe: 10000 bytes are more than it takes, and few enough that the rest waits in the
  // console's queue without backing it up, so the child reaches its end with them still to write.
  ASSERT_EQ(fcntl(out.write_end, F_SETPIPE_SZ, 4096), 4096);
  const std::string line(99, 'x');
  constexpr int LINES = 100;

  const auto child = spawn(terminal,
                           [&] {
                             host::HostMachine machine;
                             signal_ready(ready);
                             for (int i = 0; i < LINES; ++i) print_line(line.c_str());
                             exit_with_code(5);
                           },
                           {{out.write_end, STDOUT_FILENO}});
  out.close_write();
  ASSERT_TRUE(await_ready(ready));
  // The reader stays away long past any bounded patience at the way out (a quarter of a second for a
  // write there), so an end that stopped waiting for it would lose the tail.
  usleep(c.signalled ? 300000 : 1500000);
  if (c.signalled) child->signal(SIGTERM);
  const auto begin = Clock::now();
  std::string got;
  if (!c.signalled) {
    while (seconds_since(begin) < 10.0) {
      char bytes[4096];
      const ssize_t n = read(out.read_end, bytes, sizeof bytes);
      if (n <= 0) break;
      got.append(bytes, static_cast<size_t>(n));
    }
  }
  const int status = await_end(*child, 5.0);
  ASSERT_NE(status, -1) << "the child did not end";
  if (c.signalled) {
    EXPECT_LT(seconds_since(begin), 2.0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_EQ(got.size(), LINES * (line.size() + 1));
    EXPECT_EQ(got.find_first_not_of("x\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, HostEndWithASlowReader,
                         ::testing::Values(SlowReaderCase{"ReaderTakesAll", false},
                                           SlowReaderCase{"Sigterm", true}),
                         [](const ::testing::TestParamInfo<SlowReaderCase>& tested) {
                           return std::string(tested.param.name);
                         });

// The keyboard lock turns the terminal's flow control off: Ctrl-S and Ctrl-Q are keys like others.
TEST(HostKeyboardLock, TurnsTheTerminalsFlowControlOff) {
  host_test::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  make_cooked(terminal);
  termios flowing = terminal.modes();
  flowing.c_iflag |= IXOFF;
  tcsetattr(terminal.master, TCSANOW, &flowing);
  host_test::Pipe ready;
  host_test::Pipe go;

  const auto child = spawn(terminal, [&] {
    host::HostMachine machine;
    keyboard_lock_install();
    signal_ready(ready);
    char byte = 0;
    (void)!read(go.read_end, &byte, 1);
    keyboard_lock_restore();
    signal_ready(ready);
    for (;;) wait_for_interrupt();
  });
  ASSERT_TRUE(await_ready(ready));
  EXPECT_EQ(terminal.modes().c_iflag & (IXON | IXOFF), 0u) << "flow control on while the keyboard is locked";
  (void)!write(go.write_end, "g", 1);
  ASSERT_TRUE(await_ready(ready));
  EXPECT_EQ(terminal.modes().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF))
      << "not given back";
  child->signal(SIGTERM);
  ASSERT_NE(await_end(*child, 5.0), -1) << "the child did not end";
}

// Stopped and continued with the keyboard locked: meanwhile a shell put its own modes in, as shells
// do. The child is a session leader, whose group the kernel counts as orphaned and so drops a
// SIGTSTP; SIGSTOP stops it the same way.
TEST(HostStopAndContinue, AppliesTheModesAgainAndCountsNoTicksWhileStopped) {
  host_test::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  make_cooked(terminal);
  host_test::Pipe ready;
  constexpr uint64_t WAIT_TICKS = 40;  // 2.2 s

  const auto child = spawn(terminal, [&] {
    host::HostMachine machine;
    set_cursor_shape(CURSOR_HIDDEN);
    keyboard_lock_install();
    const uint64_t begin = machine.ticks();
    signal_ready(ready);
    const bool counted = host_test::wait_until([&] { return machine.ticks() >= begin + WAIT_TICKS; }, 30.0);
    exit_with_code(counted ? 7 : 9);
  });
  ASSERT_TRUE(await_ready(ready));
  usleep(300000);
  child->signal(SIGSTOP);
  usleep(100000);
  make_cooked(terminal);
  (void)terminal.receive(1 << 20, 0.1);
  usleep(2900000);
  child->signal(SIGCONT);
  const auto continued = Clock::now();
  const std::string shown = terminal.receive(1 << 20, 0.5);
  const termios during = terminal.modes();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the keyboard modes are not back";
  EXPECT_EQ(during.c_iflag & IXON, 0u);
  EXPECT_NE(shown.find("\x1b[?25l"), std::string::npos) << "the cursor is not hidden again";

  const int status = await_end(*child, 10.0);
  ASSERT_NE(status, -1) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  // About 1.9 s of the wait were left at the stop.
  EXPECT_GT(seconds_since(continued), 1.2) << "the time stopped was counted as ticks";
}

std::atomic<int> breaks{0};
int16_t break_answer = 1;
int16_t count_break() {
  ++breaks;
  return break_answer;
}

struct BreakCase {
  const char* name;
  bool keyboard_locked;
  int16_t answer;
  int exit_code;  // 7: the callback ran and the run went on; 9: it never ran; 0: it ended the run
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class HostBreakKey : public ::testing::TestWithParam<BreakCase> {};

TEST_P(HostBreakKey, RunsTheBreakCallbackUnlessTheKeyboardIsLocked) {
  const BreakCase c = GetParam();
  host_test::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  make_cooked(terminal);
  const termios before = terminal.modes();
  host_test::Pipe ready;

  const auto child = spawn(terminal, [&] {
    host::HostMachine machine;
    break_answer = c.answer;
    install_break_callback(count_break);
    if (c.keyboard_locked) keyboard_lock_install();
    signal_ready(ready);
    const bool broke = host_test::wait_until([] { return breaks > 0; }, 1.0);
    exit_with_code(broke ? 7 : 9);
  });
  ASSERT_TRUE(await_ready(ready));
  terminal.send("\x03");  // Ctrl-C on the keyboard
  const int status = await_end(*child, 5.0);
  ASSERT_NE(status, -1) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  expect_same_modes(terminal.modes(), before);
}

INSTANTIATE_TEST_SUITE_P(Keys, HostBreakKey,
                         ::testing::Values(BreakCase{"Resumes", false, 1, 7},
                                           BreakCase{"EndsTheRun", false, 0, 0},
                                           BreakCase{"InertWhileLocked", true, 1, 9}),
                         [](const ::testing::TestParamInfo<BreakCase>& tested) {
                           return std::string(tested.param.name);
                         });

}  // namespace
