// build/mfw run as a child process. Real time, so every wait has a generous limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control/credits.h"
#include "image/firmware_image.h"
#include "tests/control/control_texts.h"

extern char** environ;

namespace {

using control_texts::USAGE;
using Clock = std::chrono::steady_clock;

constexpr auto TIME_LIMIT = std::chrono::seconds(20);

// Never this machine's own serial ports: should a run reach the port, it finds no device there.
constexpr char NO_DEVICE[] = "MFW_DEVICE=/nonexistent/mfw-e2e-control";

// mfw's own variables, but for the tests' lock directory.
bool mfw_setting(const std::string& variable) {
  return variable.rfind("MFW_", 0) == 0 && variable.rfind("MFW_LOCK_DIR=", 0) != 0;
}

// The inherited environment without mfw's own variables, sudo's (a run through sudo says more)
// and those `settings` give, then `settings`; the texts must outlive the result.
std::vector<char*> environment(const std::vector<std::string>& settings) {
  std::vector<char*> env;
  const auto overridden = [&settings](const std::string& variable) {
    for (const std::string& setting : settings) {
      if (variable.substr(0, variable.find('=') + 1) == setting.substr(0, setting.find('=') + 1)) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string variable = *e;
    if (!mfw_setting(variable) && variable.rfind("SUDO_", 0) != 0 && !overridden(variable)) {
      env.push_back(*e);
    }
  }
  for (const std::string& setting : settings) env.push_back(const_cast<char*>(setting.c_str()));
  env.push_back(nullptr);
  return env;
}
const std::vector<std::string> NO_DEVICE_SETTINGS = {NO_DEVICE};

std::vector<char*> arguments(const std::vector<std::string>& options) {
  std::vector<char*> argv = {const_cast<char*>(MFW_PROGRAM)};
  for (const std::string& option : options) argv.push_back(const_cast<char*>(option.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads what is there within the time left; false once the other end is closed.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

int wait_for_exit(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

// Standard output and standard error on pipes, standard input at its end.
// Standard input at its end, or closed altogether (`mfw <&-`).
enum class Input { at_end, closed };

Result run_piped(const std::vector<std::string>& options,
                 const std::vector<std::string>& settings = NO_DEVICE_SETTINGS, Input input = Input::at_end) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input == Input::closed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv = arguments(options);
  std::vector<char*> env = environment(settings);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, MFW_PROGRAM, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Result result{-1, "", ""};
  if (spawned == 0) {
    const auto deadline = Clock::now() + TIME_LIMIT;
    while (read_some(out[0], result.out, deadline)) {
    }
    while (read_some(err[0], result.err, deadline)) {
    }
    result.exit_code = wait_for_exit(pid, deadline);
  }
  close(out[0]);
  close(err[0]);
  EXPECT_EQ(spawned, 0) << MFW_PROGRAM;
  return result;
}

TEST(MfwProcess, EarlyEndsGiveExactOutputAndExitCode) {
  struct Case {
    std::vector<std::string> options;
    std::string out;
    int exit_code;
  };
  const std::string bad_option = "  ERROR(04) Unknown parameter in command line\n";
  const Case cases[] = {
      {{"/x"}, bad_option, 4},
      {{"/?"}, USAGE + " OK\n", 3},
      {{"/c=5"}, "  ERROR(09) Unsupported COM port\n", 9},
      {{"/q", "/x"}, bad_option, 4},
  };
  for (const Case& c : cases) {
    const Result r = run_piped(c.options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.options.front();
    EXPECT_EQ(r.out, c.out) << c.options.front();
    EXPECT_EQ(r.err, "") << c.options.front();
  }
}

// A line kind mfw does not know is told before anything else, and the run goes on without it.
TEST(MfwProcess, AnUnknownLineKindIsTold) {
  const Result r = run_piped({"/x"}, {NO_DEVICE, "MFW_LINE_KIND=serial"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "mfw: MFW_LINE_KIND=serial is none of pty, uart and usb; the device's own kind is used\n");
}

// What a user of other serial tools types first: refused exactly as before, with one line on
// standard error that says how the device is chosen and where the options are.
TEST(MfwProcess, ADeviceOrADashOptionGetsAHint) {
  const std::string bad_option = "  ERROR(04) Unknown parameter in command line\n";
  const std::string dash =
      "; mfw --help lists them, and the environment variable MFW_DEVICE names the serial device\n";
  const struct {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"/dev/ttyUSB0"},
       "mfw: the serial device is not given on the command line but in the environment: "
       "MFW_DEVICE=/dev/ttyUSB0 mfw /b=115200; mfw --help lists the options\n"},
      {{"/b=115200", "/dev/serial/by-id/usb-FTDI_x-if00-port0"},
       "mfw: the serial device is not given on the command line but in the environment: "
       "MFW_DEVICE=/dev/serial/by-id/usb-FTDI_x-if00-port0 mfw /b=115200; mfw --help lists the options\n"},
      {{"/dev/tty\x1b[2J"},  // never echoed as it came
       "mfw: the serial device is not given on the command line but in the environment: "
       "MFW_DEVICE=/dev/ttyUSB0 mfw /b=115200; mfw --help lists the options\n"},
      {{"-h"}, "mfw: mfw takes DOS-style switches such as /b=115200 /q /p, not -h" + dash},
      {{"-b", "115200"}, "mfw: mfw takes DOS-style switches such as /b=115200 /q /p, not -b" + dash},
      {{"/q", "--baud=115200"},
       "mfw: mfw takes DOS-style switches such as /b=115200 /q /p, not --baud=115200" + dash},
      {{"/xyz"}, ""},
      {{"ttyUSB0x"},
       "mfw: the serial device is not given on the command line but in the environment: "
       "MFW_DEVICE=ttyUSB0x mfw /b=115200; mfw --help lists the options\n"},
      {{"c=1"}, ""},
  };
  for (const auto& c : cases) {
    const Result r = run_piped(c.options);
    EXPECT_EQ(r.exit_code, 4) << c.options.back();
    EXPECT_EQ(r.out, bad_option) << c.options.back();
    EXPECT_EQ(r.err, c.err) << c.options.back();
  }
}

// --version and --help exit 0 only as the sole argument; anywhere else they are DOS options that
// are refused, as before.
TEST(MfwProcess, LinuxConventionsOnlyAsTheSoleArgument) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(CARRIED_IMAGE_CRC));
  const Result version = run_piped({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  const bool from_git = version.out.rfind("mfw 1.70\nbuilt from commit ", 0) == 0;
  EXPECT_TRUE(from_git || version.out.rfind("mfw 1.70\nnot built from a git checkout\n", 0) == 0)
      << version.out;
  EXPECT_NE(version.out.find("\nfirmware image: "), std::string::npos) << version.out;
  EXPECT_NE(version.out.find(std::string("code CRC-16 ") + crc + "\n"), std::string::npos) << version.out;
  EXPECT_EQ(version.out.find("generated") != std::string::npos, CARRIED_IMAGE_GENERATED) << version.out;
  EXPECT_EQ(version.err, "");

  const Result help = run_piped({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* part : {"Usage: mfw ", "'/?'", "MFW_DEVICE", "MFW_TRACE", "Exit codes:", "kill"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(help.err, "");

  const std::string bad_option = "  ERROR(04) Unknown parameter in command line\n";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--help", "/q"}, std::vector<std::string>{"/q", "--version"},
        std::vector<std::string>{"-h"}}) {
    const Result r = run_piped(options);
    EXPECT_EQ(r.exit_code, 4) << options[0];
    EXPECT_EQ(r.out, bad_option) << options[0];
  }
}

// Through sudo, which drops MFW_DEVICE: one line says how to keep it, before anything else; the
// run itself is as without sudo ('/?' touches no port).
TEST(MfwProcess, ARunThroughSudoWithoutTheDeviceSaysHowToKeepIt) {
  const Result r = run_piped({"/?"}, {"SUDO_USER=tech"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "mfw: sudo drops MFW_DEVICE from the environment; to name the device: "
            "sudo MFW_DEVICE=/dev/ttyUSB0 mfw '/?'\n");
  const Result with_device = run_piped({"/?"}, {"SUDO_USER=tech", NO_DEVICE});
  EXPECT_EQ(with_device.exit_code, 3);
  EXPECT_EQ(with_device.err, "");
  EXPECT_EQ(with_device.out, r.out);
}

const std::string BANNER_AND_PASSED = "\nOrvandel Modem Software Downloader     Version 1.7\n" +
                                      std::string(MAKER_COPYRIGHT) +
                                      "\n\nValidation sequence started...\nValidation sequence passed!\n";

// Standard error for NO_DEVICE, before the question.
std::string device_lines() {
  return std::string("mfw: serial device ") + (NO_DEVICE + 11) + " (from MFW_DEVICE)\n" +
         "mfw: cannot use serial device " + (NO_DEVICE + 11) + ": no such device; check MFW_DEVICE\n" +
         (CARRIED_IMAGE_GENERATED
              ? "mfw: this build carries a generated demonstration image, not a maker's firmware\n"
              : "");
}

// The generated image never goes into what may be a real modem: refused before the question, with
// nothing opened, as a failed handshake ends.
TEST(MfwProcess, DemoImageOnlyIntoAPseudoTerminal) {
  if (!CARRIED_IMAGE_GENERATED) GTEST_SKIP() << "this build carries the maker's image";
  for (const char* options : {"", "/q"}) {
    const auto start = Clock::now();
    const Result r = run_piped(options[0] ? std::vector<std::string>{options} : std::vector<std::string>{},
                               {"MFW_DEVICE=/dev/null"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "it waited for a modem";
    EXPECT_EQ(r.exit_code, 15);
    EXPECT_EQ(r.out, (options[0] ? "" : BANNER_AND_PASSED) + "  ERROR(15) Handshake failed\n");
    EXPECT_EQ(r.err,
              "mfw: serial device /dev/null (from MFW_DEVICE)\n"
              "mfw: cannot use serial device /dev/null: not a terminal device\n"
              "mfw: this build carries a generated demonstration image, not a maker's firmware\n"
              "mfw: refusing to download the demonstration image into /dev/null: only a pseudo-terminal such "
              "as modemsim's may take it; set MFW_DEMO_IMAGE=1 if this device leads to the simulator\n");
  }
}

// Only MFW_DEMO_IMAGE=1 says that the device leads to the simulator: any other value, empty and unset
// included, is refused before the question; with 1 the question is asked (and the end of input
// answers it).
TEST(MfwProcess, DemoImageGuardTakesOnlyOne) {
  if (!CARRIED_IMAGE_GENERATED) GTEST_SKIP() << "this build carries the maker's image";
  const struct {
    const char* setting;  // null: unset
    int exit_code;
  } cases[] = {{nullptr, 15}, {"0", 15}, {"", 15}, {"yes", 15}, {"10", 15}, {" 1", 15}, {"1", 1}};
  for (const auto& c : cases) {
    std::vector<std::string> settings = {"MFW_DEVICE=/dev/null"};
    if (c.setting != nullptr) settings.push_back(std::string("MFW_DEMO_IMAGE=") + c.setting);
    const Result r = run_piped({}, settings);
    const std::string shown = c.setting ? "\"" + std::string(c.setting) + "\"" : "unset";
    EXPECT_EQ(r.exit_code, c.exit_code) << shown;
    EXPECT_EQ(r.err.find("refusing to download the demonstration image") != std::string::npos,
              c.exit_code == 15)
        << shown << ": " << r.err;
    EXPECT_EQ(r.out.find("DOWNLOAD USING THESE SETTINGS?") != std::string::npos, c.exit_code == 1) << shown;
  }
}

// Names from the environment reach standard error with their control characters shown escaped: a
// device or trace path can neither clear the screen nor forge a line of ours. Every line there is
// one of mfw's own.
TEST(MfwProcess, NamesFromTheEnvironmentCannotForgeLinesOrMoveTheCursor) {
  const std::string hostile = "\nmfw: forged\x1b[2J\x7f\xc2\x9b";
  const Result r =
      run_piped({"/q"}, {"MFW_DEVICE=/nonexistent/d" + hostile, "MFW_TRACE=/nonexistent/t" + hostile});
  const std::string shown = "\\x0Amfw: forged\\x1B[2J\\x7F\\xC2\\x9B";
  EXPECT_NE(r.err.find("mfw: serial device /nonexistent/d" + shown + " (from MFW_DEVICE)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("mfw: cannot use serial device /nonexistent/d" + shown + ": "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("mfw: cannot write the trace /nonexistent/t" + shown + ": "), std::string::npos)
      << r.err;
  for (size_t line = 0; line < r.err.size(); line = r.err.find('\n', line) + 1) {
    EXPECT_EQ(r.err.compare(line, 5, "mfw: "), 0) << r.err.substr(line);
  }
  for (char c : r.err) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << static_cast<int>(byte);
  }
}

// Started with standard input closed, the first descriptor mfw makes would be taken for the keyboard:
// the question must still end, as at the end of input.
TEST(MfwProcess, ClosedStandardInputReadsAsTheEndOfInput) {
  const Result r = run_piped({}, {NO_DEVICE, "MFW_DEMO_IMAGE=1"}, Input::closed);
  EXPECT_EQ(r.exit_code, 1);
  const std::string end = "DOWNLOAD USING THESE SETTINGS? (Y/N) : \nDownload Aborted by User\n" + USAGE;
  ASSERT_GE(r.out.size(), end.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// A machine that cannot be set up says which call failed and ends with its own code, at once.
TEST(MfwProcess, AFailedSetUpCallIsToldAndEndsTheRun) {
  // The sanitizers' runtime needs descriptors of its own (it probes memory through a pipe): under a
  // limit that refuses the machine's, it reports faults that are not there.
  if (MFW_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs descriptors the limit takes away";
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const std::vector<std::string> options = {"/q"};
  std::vector<char*> argv = arguments(options);
  const std::vector<std::string> settings = {NO_DEVICE, "MFW_DEMO_IMAGE=1"};
  std::vector<char*> env = environment(settings);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err[1], 2);
    // Room for the standard three and one more (standard output's own descriptor): the signalfd is
    // refused.
    const rlimit few{4, 4};
    closefrom(3);
    setrlimit(RLIMIT_NOFILE, &few);
    execve(MFW_PROGRAM, argv.data(), env.data());
    _exit(127);
  }
  close(err[1]);
  std::string text;
  const auto deadline = Clock::now() + TIME_LIMIT;
  while (read_some(err[0], text, deadline)) {
  }
  close(err[0]);
  EXPECT_EQ(wait_for_exit(pid, deadline), 71);
  EXPECT_EQ(text.rfind("mfw: cannot start: ", 0), 0u) << text;
  EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
}

// The text a terminal received, without the carriage returns its output processing adds.
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// A terminal for mfw: the test reads the screen at the master and holds the slave open too, so the
// terminal's modes can be read once mfw has gone.
struct Terminal {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int slave = -1;
  std::string slave_name;
  termios before{};
  Terminal() {
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave_name = ptsname(master);
    slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) tcgetattr(slave, &before);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool ok() const { return slave >= 0; }
};

TEST(MfwProcess, AnswerNOnATerminal) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  const int master = terminal.master, slave = terminal.slave;
  const std::string slave_name = terminal.slave_name;
  const termios before = terminal.before;

  std::vector<char*> argv = arguments({});
  const std::vector<std::string> settings = {NO_DEVICE, "MFW_DEMO_IMAGE=1"};
  std::vector<char*> env = environment(settings);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    const int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(127);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    execve(MFW_PROGRAM, argv.data(), env.data());
    _exit(127);
  }

  const auto deadline = Clock::now() + TIME_LIMIT;
  const std::string prompt = "DOWNLOAD USING THESE SETTINGS? (Y/N) : ";
  std::string screen;
  // The user types the answer ahead, as soon as anything shows: the terminal's own echo is off from
  // before mfw's first output, so the key shows only where mfw echoes the answer.
  while (screen.find("Orvandel") == std::string::npos && read_some(master, screen, deadline)) {
  }
  ASSERT_NE(screen.find("Orvandel"), std::string::npos) << screen;
  termios at_first_output{};
  ASSERT_EQ(tcgetattr(slave, &at_first_output), 0);
  EXPECT_EQ(at_first_output.c_lflag & ECHO, 0u) << "typed-ahead keys would be echoed into the output";
  ASSERT_EQ(write(master, "N", 1), 1);
  const int exit_code = wait_for_exit(pid, deadline);
  while (read_some(master, screen, Clock::now() + std::chrono::milliseconds(200))) {
  }

  EXPECT_EQ(exit_code, 1);
  const std::string expected =
      BANNER_AND_PASSED + device_lines() +
      "\n\nCurrent Settings :\n\n  COM Port   : 2\n  IRQ Number : 3\n  Base Addr  : 0x2F8\n"
      "  Bit Rate   : 57600 bps\n\n" +
      prompt + "N\nDownload Aborted by User\n" + USAGE;
  EXPECT_EQ(without_carriage_returns(screen), expected);

  // The terminal is handed back as mfw found it.
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
}

// `mfw | tee log`: the question reaches the pipe before mfw waits for the answer.
TEST(MfwProcess, TheQuestionIsOutBeforeTheKeyIsAwaited) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = arguments({});
  const std::vector<std::string> settings = {NO_DEVICE, "MFW_DEMO_IMAGE=1"};
  std::vector<char*> env = environment(settings);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, MFW_PROGRAM, &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);

  const std::string prompt = "DOWNLOAD USING THESE SETTINGS? (Y/N) : ";
  std::string text;
  const auto asked_by = Clock::now() + std::chrono::seconds(5);
  while (text.find(prompt) == std::string::npos && read_some(out[0], text, asked_by)) {
  }
  EXPECT_NE(text.find(prompt), std::string::npos) << "no question before the key: " << text;
  ASSERT_EQ(write(in[1], "n", 1), 1);
  close(in[1]);
  const auto deadline = Clock::now() + TIME_LIMIT;
  while (read_some(out[0], text, deadline)) {
  }
  close(out[0]);
  EXPECT_EQ(wait_for_exit(pid, deadline), 1);
}

// TERM=dumb: the credits page without one escape sequence, as plain text.
TEST(MfwProcess, CreditsOnADumbTerminalArePlainText) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  const std::vector<std::string> options = {"/orv"};
  std::vector<char*> argv = arguments(options);
  const std::vector<std::string> settings = {NO_DEVICE, "TERM=dumb"};
  std::vector<char*> env = environment(settings);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    const int tty = open(terminal.slave_name.c_str(), O_RDWR);
    if (tty < 0) _exit(127);
    for (int fd : {0, 1, 2}) dup2(tty, fd);
    execve(MFW_PROGRAM, argv.data(), env.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + TIME_LIMIT;
  std::string screen;
  while (screen.find("Hit any key...") == std::string::npos && read_some(terminal.master, screen, deadline)) {
  }
  ASSERT_EQ(write(terminal.master, "k", 1), 1);
  EXPECT_EQ(wait_for_exit(pid, deadline), 3);
  while (read_some(terminal.master, screen, Clock::now() + std::chrono::milliseconds(200))) {
  }
  screen = without_carriage_returns(screen);
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_NE(screen.find(std::string(19, ' ') + "Orvandel Modem Software Downloader\n" + std::string(32, ' ') +
                        " Version 1.70 \n\n       " + MAKER_COPYRIGHT),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\n Hit any key..."), std::string::npos) << screen;
}

// `mfw /q /p &` from an interactive shell: in the background of its terminal it neither stops itself
// (SIGTTOU, SIGTTIN) nor changes the terminal's modes, and runs to its end: here, no modem.
TEST(MfwProcess, InTheBackgroundItNeitherStopsNorTouchesTheTerminal) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  const int master = terminal.master, slave = terminal.slave;
  const std::string slave_name = terminal.slave_name;
  const termios before = terminal.before;

  const std::vector<std::string> options = {"/q", "/p"};
  std::vector<char*> argv = arguments(options);
  const std::vector<std::string> settings = {NO_DEVICE, "MFW_DEMO_IMAGE=1"};
  std::vector<char*> env = environment(settings);
  constexpr int STOPPED = 100;
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // The shell: leads the session and holds the terminal's foreground; mfw is its background job.
    setsid();
    const int tty = open(slave_name.c_str(), O_RDWR);
    if (tty < 0) _exit(127);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      execve(MFW_PROGRAM, argv.data(), env.data());
      _exit(127);
    }
    setpgid(job, job);
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      _exit(STOPPED);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
  }

  const auto deadline = Clock::now() + TIME_LIMIT + std::chrono::seconds(20);
  std::string screen;
  int status = 0;
  while (waitpid(shell, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    read_some(master, screen, Clock::now() + std::chrono::milliseconds(100));
  }
  if (Clock::now() >= deadline) kill(shell, SIGKILL);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 15) << without_carriage_returns(screen);
  EXPECT_NE(screen.find("ERROR(15) Handshake failed"), std::string::npos) << screen;

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

}  // namespace

namespace {

// `mfw /q /p | less` from a shell on a terminal: once the user has quit the pager, the terminal
// has the modes it had before, so the shell echoes and edits lines again.
TEST(MfwProcess, APagerOnTheSameTerminalLeavesItAsItWas) {
  if (access("/usr/bin/less", X_OK) != 0) GTEST_SKIP() << "no less to page with";
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  // The pager starts late, once mfw is well into its run: it then finds whatever mfw has set.
  const std::string command = std::string("'") + MFW_PROGRAM + "' /q /p | (sleep 1; exec /usr/bin/less)";
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  const std::vector<std::string> settings = {NO_DEVICE, "MFW_DEMO_IMAGE=1", "TERM=xterm",
                                             "LESS=", "LESSOPEN="};
  std::vector<char*> env = environment(settings);
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    setsid();
    const int tty = open(terminal.slave_name.c_str(), O_RDWR);
    if (tty < 0) _exit(127);
    for (int fd : {0, 1, 2}) dup2(tty, fd);
    execve("/bin/sh", argv.data(), env.data());
    _exit(127);
  }
  // The pager shows the report once mfw has ended; then q, again until the pager has it.
  const auto deadline = Clock::now() + TIME_LIMIT + std::chrono::seconds(20);
  std::string screen;
  int status = -1;
  while (Clock::now() < deadline) {
    read_some(terminal.master, screen, Clock::now() + std::chrono::milliseconds(300));
    if (waitpid(shell, &status, WNOHANG) == shell) break;
    if (screen.find("ERROR(15) Handshake failed") != std::string::npos) {
      ASSERT_EQ(write(terminal.master, "q", 1), 1);
    }
  }
  if (Clock::now() >= deadline) {
    kill(shell, SIGKILL);
    waitpid(shell, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << without_carriage_returns(screen);
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, terminal.before.c_lflag);
  EXPECT_EQ(after.c_iflag, terminal.before.c_iflag);
  EXPECT_EQ(after.c_cc[VSUSP], terminal.before.c_cc[VSUSP]);
}

}  // namespace
