// build/mfw run as a child process. Real time, so every wait has a generous limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/credits.h"
#include "image/firmware_image.h"
#include "tests/support/child_process.h"
#include "tests/support/program_texts.h"

namespace {

using test_support::Child;
using test_support::ChildOptions;
using test_support::Clock;
using test_support::Stream;
using texts::USAGE;

constexpr auto TIME_LIMIT = std::chrono::seconds(20);

// Never this machine's own serial ports: should a run reach the port, it finds no device there.
constexpr char NO_DEVICE[] = "MFW_DEVICE=/nonexistent/mfw-e2e-control";

// `argv` started with the inherited environment without mfw's own variables (but for the tests'
// lock directory) and sudo's (a run through sudo says more), then `settings`.
ChildOptions started(std::vector<std::string> argv, std::vector<std::string> settings) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.environment = std::move(settings);
  o.unset = {"MFW_", "SUDO_"};
  o.kept = {"MFW_LOCK_DIR"};
  return o;
}
const std::vector<std::string> NO_DEVICE_SETTINGS = {NO_DEVICE};

// mfw with `options`.
ChildOptions mfw_with(const std::vector<std::string>& options, std::vector<std::string> settings) {
  std::vector<std::string> argv = {MFW_PROGRAM};
  argv.insert(argv.end(), options.begin(), options.end());
  return started(argv, std::move(settings));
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
  ChildOptions o = mfw_with(options, settings);
  o.input = input == Input::closed ? Stream::closed : Stream::null;
  Child mfw(o);
  mfw.wait(TIME_LIMIT);
  return {mfw.exit_code(), mfw.out(), mfw.err()};
}

TEST(MfwProcess, EarlyEndsGiveExactOutputAndExitCode) {
  struct Case {
    std::vector<std::string> options;
    std::string out;
    int exit_code;
  };
  const std::string& bad_option = texts::BAD_OPTION;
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
// standard error that says how the device is chosen and where the options are. The device names are
// words only: the option is refused before any device is looked at, and MFW_DEVICE names none.
TEST(MfwProcess, ADeviceOrADashOptionGetsAHint) {
  const std::string& bad_option = texts::BAD_OPTION;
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

  const std::string& bad_option = texts::BAD_OPTION;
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

const std::string BANNER_AND_PASSED = texts::BANNER + texts::PASSED;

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
  const std::string end = texts::PROMPT + "\n" + texts::ABORTED + USAGE;
  ASSERT_GE(r.out.size(), end.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// A machine that cannot be set up says which call failed and ends with its own code, at once.
TEST(MfwProcess, AFailedSetUpCallIsToldAndEndsTheRun) {
  // The sanitizers' runtime needs descriptors of its own (it probes memory through a pipe): under a
  // limit that refuses the machine's, it reports faults that are not there.
  if (MFW_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs descriptors the limit takes away";
  ChildOptions o = mfw_with({"/q"}, {NO_DEVICE, "MFW_DEMO_IMAGE=1"});
  o.output = Stream::null;
  o.before_exec = [] {
    // Room for the standard three and one more (standard output's own descriptor): the signalfd is
    // refused.
    const rlimit few{4, 4};
    closefrom(3);
    setrlimit(RLIMIT_NOFILE, &few);
  };
  Child mfw(o);
  mfw.wait(TIME_LIMIT);
  const std::string& text = mfw.err();
  EXPECT_EQ(mfw.exit_code(), 71);
  EXPECT_EQ(text.rfind("mfw: cannot start: ", 0), 0u) << text;
  EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
}

// The text a terminal received, without the carriage returns its output processing adds.
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// On a terminal of its own, which the test reads and types on; its modes stay readable at the master
// once mfw has gone.
ChildOptions on_terminal(ChildOptions o) {
  o.terminal = true;
  return o;
}

// Standard output and standard error on one pipe that is full when mfw starts: the hint about the
// refused option still comes after the refusal it explains, once a reader comes.
TEST(MfwProcess, OnOneBackedUpPipeTheHintFollowsTheRefusal) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  size_t filled = 0;
  const char byte = '.';
  while (write(ends[1], &byte, 1) == 1) ++filled;
  ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);

  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(ends[1], 1);
  dup2(ends[1], 2);
  ChildOptions o = mfw_with({"-h"}, NO_DEVICE_SETTINGS);
  o.input = Stream::null;
  o.output = o.error = Stream::inherited;
  Child mfw(o);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(ends[1]);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mfw meets the full pipe
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  mfw.wait(TIME_LIMIT);
  EXPECT_EQ(mfw.exit_code(), 4);
  ASSERT_GE(text.size(), filled);
  EXPECT_EQ(
      text.substr(filled),
      texts::BAD_OPTION +
          "mfw: mfw takes DOS-style switches such as /b=115200 /q /p, not -h; mfw --help lists them, and "
          "the environment variable MFW_DEVICE names the serial device\n");
}

TEST(MfwProcess, AnswerNOnATerminal) {
  Child mfw(on_terminal(mfw_with({}, {NO_DEVICE, "MFW_DEMO_IMAGE=1"})));
  const termios before = mfw.modes_at_start();
  const std::string& prompt = texts::PROMPT;
  // The user types the answer ahead, as soon as anything shows: the terminal's own echo is off from
  // before mfw's first output, so the key shows only where mfw echoes the answer.
  ASSERT_TRUE(mfw.await_output("Orvandel", TIME_LIMIT)) << mfw.out();
  const termios at_first_output = mfw.modes_now();
  EXPECT_EQ(at_first_output.c_lflag & ECHO, 0u) << "typed-ahead keys would be echoed into the output";
  mfw.type("N");
  mfw.wait(TIME_LIMIT);

  EXPECT_EQ(mfw.exit_code(), 1);
  const std::string expected =
      BANNER_AND_PASSED + device_lines() + texts::SETTINGS + prompt + "N\n" + texts::ABORTED + USAGE;
  EXPECT_EQ(without_carriage_returns(mfw.out()), expected);

  // The terminal is handed back as mfw found it.
  const termios after = mfw.modes_now();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
}

// `mfw | tee log`: the question reaches the pipe before mfw waits for the answer.
TEST(MfwProcess, TheQuestionIsOutBeforeTheKeyIsAwaited) {
  ChildOptions o = mfw_with({}, {NO_DEVICE, "MFW_DEMO_IMAGE=1"});
  o.input = Stream::pipe;
  o.error = Stream::null;
  Child mfw(o);

  const std::string& prompt = texts::PROMPT;
  EXPECT_TRUE(mfw.await_output(prompt, std::chrono::seconds(5)))
      << "no question before the key: " << mfw.out();
  mfw.type("n");
  mfw.close_input();
  mfw.wait(TIME_LIMIT);
  EXPECT_EQ(mfw.exit_code(), 1);
}

// TERM=dumb: the credits page without one escape sequence, as plain text.
TEST(MfwProcess, CreditsOnADumbTerminalArePlainText) {
  Child mfw(on_terminal(mfw_with({"/orv"}, {NO_DEVICE, "TERM=dumb"})));
  mfw.await_output("Hit any key...", TIME_LIMIT);
  mfw.type("k");
  mfw.wait(TIME_LIMIT);
  EXPECT_EQ(mfw.exit_code(), 3);
  const std::string screen = without_carriage_returns(mfw.out());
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
  constexpr int STOPPED = 100;
  ChildOptions shell;
  shell.terminal = true;
  // The shell: leads the session and holds the terminal's foreground; mfw is its background job.
  shell.body = [] {
    ChildOptions o = mfw_with({"/q", "/p"}, {NO_DEVICE, "MFW_DEMO_IMAGE=1"});
    o.input = o.output = o.error = Stream::inherited;
    o.own_process_group = true;
    Child job(o);
    if (job.await_stop(TIME_LIMIT + std::chrono::seconds(20))) {
      job.signal(SIGKILL);
      _exit(STOPPED);
    }
    _exit(job.exited_normally() ? job.exit_code() : 126);
  };
  Child sh(shell);
  const termios before = sh.modes_at_start();
  sh.wait(TIME_LIMIT + std::chrono::seconds(20));
  const std::string& screen = sh.out();
  EXPECT_EQ(sh.exit_code(), 15) << without_carriage_returns(screen);
  EXPECT_NE(screen.find("ERROR(15) Handshake failed"), std::string::npos) << screen;

  const termios after = sh.modes_now();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// `mfw /q /p | less` from a shell on a terminal: once the user has quit the pager, the terminal
// has the modes it had before, so the shell echoes and edits lines again.
TEST(MfwProcess, APagerOnTheSameTerminalLeavesItAsItWas) {
  if (access("/usr/bin/less", X_OK) != 0) GTEST_SKIP() << "no less to page with";
  // The pager starts late, once mfw is well into its run: it then finds whatever mfw has set.
  const std::string command = std::string("'") + MFW_PROGRAM + "' /q /p | (sleep 1; exec /usr/bin/less)";
  Child shell(on_terminal(started({"/bin/sh", "-c", command},
                                  {NO_DEVICE, "MFW_DEMO_IMAGE=1", "TERM=xterm", "LESS=", "LESSOPEN="})));
  const termios before = shell.modes_at_start();
  // The pager shows the report once mfw has ended; then q, again until the pager has it.
  const auto deadline = Clock::now() + TIME_LIMIT + std::chrono::seconds(20);
  while (!shell.await_end(std::chrono::milliseconds(300)) && Clock::now() < deadline) {
    if (shell.out().find("ERROR(15) Handshake failed") != std::string::npos) shell.type("q");
  }
  shell.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(shell.exited_normally()) << without_carriage_returns(shell.out());
  const termios after = shell.modes_now();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VSUSP], before.c_cc[VSUSP]);
}

}  // namespace
