// build/mfw against build/modemsim on a pseudo-terminal, in real time: a whole download with the
// modem's flash checked afterwards, and a refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "tests/e2e/pty_download.h"
#include "tests/support/program_texts.h"

namespace {

// What standard error carries on a usable pseudo-terminal: the device, and what the image is.
std::string device_lines(const e2e::PtyDownload& run) {
  std::string lines = "mfw: serial device " + run.slave_path + " (from MFW_DEVICE)\n";
  if (CARRIED_IMAGE_GENERATED)
    lines += "mfw: this build carries a generated demonstration image, not a maker's firmware\n";
  return lines;
}

// What a modem refused for its platform is told on standard error, beside the exit code.
const std::string PLATFORM_99_REFUSED =
    "mfw: the modem reports platform 99; this firmware is for platform 13, 12, 2 or 9\n";

e2e::DownloadSetup setup(std::vector<std::string> mfw_arguments, std::vector<std::string> modem_faults = {}) {
  e2e::DownloadSetup s;
  s.mfw = MFW_PROGRAM;
  s.modemsim = MODEMSIM_PROGRAM;
  s.mfw_arguments = std::move(mfw_arguments);
  s.modemsim_arguments = e2e::quick_modem();
  s.modemsim_arguments.insert(s.modemsim_arguments.end(), modem_faults.begin(), modem_faults.end());
  return s;
}

// mfw on a terminal of its own.
e2e::DownloadSetup on_terminal(e2e::DownloadSetup s) {
  s.on_terminal = true;
  return s;
}

// Waits until the code's progress bar shows a few cells; where its line begins, or nothing.
std::optional<size_t> code_bar_started(e2e::PtyDownload& run) {
  const auto code = run.mfw().await_output(texts::TRANSMITTING_CODE.substr(0, 20), std::chrono::seconds(60));
  // LC_ALL=C on a terminal: the bar's full blocks come as '#'.
  if (!code || !run.mfw().await_output("###", std::chrono::seconds(30), *code)) return std::nullopt;
  return code;
}

// At 115200 bit/s with the progress bar and a configuration file. An erase of 0.3 s is 5.5 ticks:
// no dots.
TEST(PtyDownload, FullDownloadAt115200FillsTheFlash) {
  e2e::DownloadSetup s = setup({"/b=115200", "/p"});
  s.config = "ATZ\r\nATI3\r\n";
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;

  using namespace texts;
  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().err() << run.modemsim().err();
  EXPECT_EQ(run.mfw().out(), BANNER + PASSED + phases(true, 0) + CONFIG_WAIT + CONFIG_RUN +
                                 "ATZ\r\r\nOK\r\nATI3\r\r\nOK\r\n" + DOWNLOAD_OK);
  EXPECT_EQ(run.mfw().err(), device_lines(run));
  EXPECT_EQ(run.modemsim().exit_code(), 0) << run.modemsim().err();
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
}

// An orv.cfg of a gigabyte of carriage returns (no characters at all in text mode): its first look
// reads a few kilobytes and refuses it, so the main line never spends long in one loop, and the
// real-time class (where this system grants it) sees a good run end well.
TEST(PtyDownload, AGigabyteOfCarriageReturnsInOrvCfgIsRefusedAtOnce) {
  e2e::DownloadSetup s = setup({"/q", "/b=115200", "/p"});
  s.config = std::string(1 << 20, '\r');
  s.config_repeat = 1024;
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().err();
  EXPECT_EQ(run.mfw().err(),
            device_lines(run) + "mfw: orv.cfg is over 8192 bytes: no file of modem commands, not sent\n");
  EXPECT_EQ(run.mfw().out().find("WAITING FOR MODEM TO RESET"), std::string::npos) << run.mfw().out();
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
}

// On a terminal, with the progress bar going: the user presses Ctrl-S and only 8 s later Ctrl-Q.
// While the keyboard is locked they are keys like others, and the download goes on undisturbed.
TEST(PtyDownload, CtrlSOnTheTerminalDoesNotStopTheDownload) {
  e2e::PtyDownload run(on_terminal(setup({"/b=115200", "/p"})));
  ASSERT_TRUE(run.start()) << run.problem;
  const std::optional<size_t> code = code_bar_started(run);
  ASSERT_TRUE(code) << run.mfw().out();
  run.mfw().type("\x13");
  std::this_thread::sleep_for(std::chrono::seconds(8));
  run.mfw().type("\x11");
  ASSERT_TRUE(run.finish()) << run.problem;

  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().out() << run.modemsim().err();
  EXPECT_NE(run.mfw().out().find("Modem reports successful download!"), std::string::npos) << run.mfw().out();
  EXPECT_EQ(run.modemsim().exit_code(), 0) << run.modemsim().err();
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
}

// The modem goes away in the middle of the code (a pulled cable): one line says so at once, on a
// line of its own below the bar; a SIGTERM then ends the run with one more line and its signal.
TEST(PtyDownload, AHangUpAndASignalAreToldWhenTheyHappen) {
  e2e::PtyDownload run(on_terminal(setup({"/b=115200", "/p"})));
  ASSERT_TRUE(run.start()) << run.problem;
  const std::optional<size_t> code = code_bar_started(run);
  ASSERT_TRUE(code) << run.mfw().out();
  run.modemsim().signal(SIGKILL);
  const std::string hung_up = "mfw: serial device " + run.slave_path + " hung up\r\n";
  const auto told = run.mfw().await_output(hung_up, std::chrono::seconds(3), *code);
  ASSERT_TRUE(told) << run.mfw().out();
  const size_t line_start = *told - hung_up.size();  // await_output answers where the text ends
  const std::string before = run.mfw().out().substr(line_start - 3, 3);
  EXPECT_TRUE(before == "#\r\n" || before == ".\r\n") << before;  // the bar's line ended first

  run.mfw().signal(SIGTERM);
  const auto ended = run.mfw().await_output("mfw: ended by SIGTERM\r\n", std::chrono::seconds(3), *told);
  EXPECT_TRUE(ended) << run.mfw().out();
  run.finish();
  EXPECT_EQ(run.mfw().ending_signal(), SIGTERM);
}

// Started under nohup, or after trap '' HUP QUIT TERM: those signals during the code transfer are
// the user's choice to ignore, and the flash completes.
TEST(PtyDownload, SignalsStartedIgnoredStayIgnored) {
  e2e::DownloadSetup s = on_terminal(setup({"/b=115200", "/p"}));
  s.mfw_ignored_signals = {SIGHUP, SIGQUIT, SIGTERM};
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(code_bar_started(run)) << run.mfw().out();
  for (int signal_number : s.mfw_ignored_signals) run.mfw().signal(signal_number);
  ASSERT_TRUE(run.finish()) << run.problem;

  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().out();
  EXPECT_EQ(run.mfw().out().find("mfw: ended by"), std::string::npos) << run.mfw().out();
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
}

// Standard output's reader goes away in the middle of the code (`mfw /p | head`): writing there
// fails from then on, and that must not end the run (SIGPIPE's default would): the flash is
// completed and the exit code is the download's.
TEST(PtyDownload, AReaderOfTheOutputThatGoesAwayDoesNotStopTheFlash) {
  e2e::PtyDownload run(setup({"/p", "/b=115200"}));
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.mfw().await_output(texts::TRANSMITTING_CODE.substr(0, 20), std::chrono::seconds(60)))
      << run.mfw().out();
  run.mfw().close_output();
  ASSERT_TRUE(run.finish()) << run.problem;

  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().err();
  EXPECT_EQ(run.mfw().err(), device_lines(run));
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
}

// A trace that reaches the file-size limit (ulimit -f 64) stops with one line, and the flash is
// completed: the limit's signal must not end the run.
TEST(PtyDownload, ATraceAtTheFileSizeLimitStopsAndTheFlashCompletes) {
  const test_support::TempFolder traces("mfw-traces");
  const std::string trace = (traces.path() / "mfw").string();
  e2e::DownloadSetup s = setup({"/q", "/p", "/b=115200"});
  s.mfw_environment = {"MFW_TRACE=" + trace};
  s.mfw_file_size_limit = 64 * 1024;
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;

  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().err();
  EXPECT_EQ(run.mfw().err(), device_lines(run) + "mfw: the trace " + trace +
                                 " stopped: File too large; going on without it\n");
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
}

// Every byte of one side of a trace in one direction ('>' sent, '<' received), in order; and its
// other lines (the device, the rate, the phases, the end) without their times, and the heading.
struct TraceSide {
  std::string bytes;
  std::string notes;
  std::string heading;
};
TraceSide read_trace(const std::string& path, char direction) {
  TraceSide side;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("# ", 0) == 0) {
      side.heading += line + "\n";
      continue;
    }
    std::istringstream fields(line);
    std::string time, what;
    fields >> time >> what;
    if (what != ">" && what != "<") {
      side.notes += line.substr(line.find(what)) + "\n";
      continue;
    }
    if (what[0] != direction) continue;
    std::string hex;
    while (fields >> hex) side.bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
  }
  return side;
}

// The UUCP lock file that stands for the device in `lock_dir` (LCK.. and the device's last path
// component); its text, or nothing when there is none.
std::optional<std::string> lock_file(const std::string& lock_dir, const std::string& device) {
  const std::string path = lock_dir + "/LCK.." + device.substr(device.rfind('/') + 1);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The pid as other serial programs write it into a lock file: ten columns and a line end.
std::string lock_text(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// Any other signal from outside whose default ends a process, and a fault signal (as watchdogs and
// `timeout -s` send them, and as a crash raises them): the run ends by it, with the terminal's modes
// as they were before, the device out of exclusive mode, so the next run can take it, and the lock
// file that told other programs the device was in use removed.
TEST(PtyDownload, AnEndingOrFaultSignalGivesTheTerminalTheDeviceAndTheLockBack) {
  const struct {
    int signal_number;
    std::string told;  // empty: a fault says nothing, it only gives back
  } cases[] = {
      {SIGUSR1, "mfw: ended by SIGUSR1\r\n"},
      {SIGRTMIN + 3, "mfw: ended by signal " + std::to_string(SIGRTMIN + 3) + "\r\n"},
      {SIGABRT, ""},
      {SIGSEGV, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    // A sanitizer's runtime handles SIGSEGV itself (its report, its exit), and mfw leaves it to it.
    if (MFW_SANITIZED && c.signal_number == SIGSEGV) continue;
    const test_support::TempFolder locks("mfw-locks");
    e2e::DownloadSetup s = on_terminal(setup({"/b=115200", "/p"}));
    s.mfw_environment = {"MFW_LOCK_DIR=" + locks.path().string()};
    s.mfw_no_core_dump = true;
    e2e::PtyDownload run(s);
    ASSERT_TRUE(run.start()) << run.problem;
    const std::optional<size_t> code = code_bar_started(run);
    ASSERT_TRUE(code) << run.mfw().out();
    EXPECT_EQ(lock_file(locks.path().string(), run.slave_path), lock_text(run.mfw().pid()))
        << "other programs see the device locked by mfw";
    run.mfw().signal(c.signal_number);
    if (!c.told.empty()) {
      EXPECT_TRUE(run.mfw().await_output(c.told, std::chrono::seconds(3), *code)) << run.mfw().out();
    }
    ASSERT_TRUE(run.mfw().wait(std::chrono::seconds(5)));
    EXPECT_EQ(run.mfw().ending_signal(), c.signal_number);

    const termios before = run.mfw().modes_at_start(), after = run.mfw().modes_now();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    const int device = open(run.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0) << run.slave_path;
    int exclusive = -1;
    EXPECT_EQ(ioctl(device, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(device);
    EXPECT_FALSE(lock_file(locks.path().string(), run.slave_path)) << "the lock file is left behind";
    // The bar hid the cursor (where the terminal takes escape sequences): it is shown again.
    const std::string& screen = run.mfw().out();
    const size_t hidden = screen.rfind("\x1b[?25l");
    if (hidden != std::string::npos) {
      EXPECT_NE(screen.find("\x1b[?25h", hidden), std::string::npos) << "the cursor is left hidden";
    }
    run.finish();
  }
}

// A closed terminal window or a lost ssh session during the code transfer: the hang-up counts as the
// break key once the port is taken, the output to the terminal that has gone is dropped, and the
// flash completes with exit 0, which the trace tells. The same signal sent while the terminal is
// still there says once that the run goes on.
TEST(PtyDownload, ASessionHungUpDuringTheCodeStillCompletesTheFlash) {
  for (const bool terminal_closed : {true, false}) {
    SCOPED_TRACE(terminal_closed ? "the terminal closed" : "SIGHUP sent");
    const test_support::TempFolder traces("mfw-traces");
    const std::string trace = (traces.path() / "mfw").string();
    e2e::DownloadSetup s = on_terminal(setup({"/b=115200", "/p"}));
    s.mfw_environment = {"MFW_TRACE=" + trace};
    e2e::PtyDownload run(s);
    ASSERT_TRUE(run.start()) << run.problem;
    const std::optional<size_t> code = code_bar_started(run);
    ASSERT_TRUE(code) << run.mfw().out();
    if (terminal_closed) {
      run.mfw().hang_up();
    } else {
      run.mfw().signal(SIGHUP);
      EXPECT_TRUE(
          run.mfw().await_output("mfw: SIGHUP (the terminal went away); the run goes on to its end\r\n",
                                 std::chrono::seconds(3), *code))
          << run.mfw().out();
    }
    ASSERT_TRUE(run.finish()) << run.problem;

    EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().out();
    EXPECT_EQ(run.modemsim().exit_code(), 0) << run.modemsim().err();
    EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
    const std::string notes = read_trace(trace, '>').notes;
    EXPECT_NE(notes.find("SIGHUP (the terminal went away): the run goes on to its end\n"), std::string::npos)
        << notes;
    EXPECT_NE(notes.find("end exit 0: "), std::string::npos) << notes;
    if (terminal_closed) {
      // The keyboard that has gone yields no keys: no loop spins on its end, real-time class or not.
      EXPECT_LT(run.mfw().cpu_seconds(), 0.7 * run.mfw().wall_seconds());
    } else {
      EXPECT_NE(run.mfw().out().find("Modem reports successful download!"), std::string::npos);
    }
  }
}

// A hang-up at the question: nothing has been taken over, the run ends by the hang-up and the modem
// has received nothing.
TEST(PtyDownload, AHangUpAtTheQuestionEndsTheRunWithNothingSent) {
  const test_support::TempFolder traces("mfw-traces");
  const std::string modem_trace = (traces.path() / "modem").string();
  e2e::DownloadSetup s = on_terminal(setup({"/b=115200"}, {"--trace", modem_trace}));
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.mfw().await_output("(Y/N) : ", std::chrono::seconds(20))) << run.mfw().out();
  run.mfw().signal(SIGHUP);
  ASSERT_TRUE(run.mfw().wait(std::chrono::seconds(10)));
  EXPECT_EQ(run.mfw().ending_signal(), SIGHUP) << run.mfw().out();
  EXPECT_NE(run.mfw().out().find("mfw: ended by SIGHUP (the terminal went away)\r\n"), std::string::npos)
      << run.mfw().out();
  run.finish();
  EXPECT_TRUE(read_trace(modem_trace, '<').bytes.empty()) << "the modem received something";
}

// A dead modem in the middle of the code: the line is held from then on, as by an XOFF never
// released, so the bar stops and the run ends with 13 and its message within 11 s of the hang-up.
TEST(PtyDownload, ADeadModemEndsTheRunWith13WithinElevenSeconds) {
  e2e::PtyDownload run(setup({"/b=115200", "/p"}));
  ASSERT_TRUE(run.start()) << run.problem;
  const auto code = run.mfw().await_output(texts::TRANSMITTING_CODE, std::chrono::seconds(60));
  ASSERT_TRUE(code) << run.mfw().out();
  ASSERT_TRUE(run.mfw().await_output(std::string(3, texts::FULL_BLOCK), std::chrono::seconds(30), *code));
  run.modemsim().signal(SIGKILL);
  const auto hung_up = e2e::Clock::now();
  ASSERT_TRUE(run.mfw().wait(std::chrono::seconds(30)));
  EXPECT_LT(e2e::Clock::now() - hung_up, std::chrono::seconds(11));
  EXPECT_EQ(run.mfw().exit_code(), 13) << run.mfw().err();
  const std::string& out = run.mfw().out();
  const std::string end = "\n" + texts::numbered(13, "Modem not responding");
  ASSERT_GT(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out.substr(*code);
  EXPECT_EQ(out.find(texts::CALCULATING, *code), std::string::npos);
  EXPECT_EQ(run.mfw().err(), device_lines(run) + "mfw: serial device " + run.slave_path + " hung up\n");
  run.finish();
}

// MFW_TRACE and modemsim's --trace: what one side sent, the other received, byte for byte.
TEST(PtyDownload, TheTracesHoldEveryByteEachWay) {
  const test_support::TempFolder traces("mfw-traces");
  const std::string mfw_trace = (traces.path() / "mfw").string(),
                    modem_trace = (traces.path() / "modem").string();
  e2e::DownloadSetup s = setup({"/q", "/b=115200"}, {"--platform", "99", "--trace", modem_trace});
  s.mfw_environment = {"MFW_TRACE=" + mfw_trace};
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  EXPECT_EQ(run.mfw().exit_code(), 16) << run.mfw().err();

  const TraceSide pc_sent = read_trace(mfw_trace, '>'), pc_received = read_trace(mfw_trace, '<');
  const TraceSide modem_sent = read_trace(modem_trace, '>'), modem_received = read_trace(modem_trace, '<');
  EXPECT_EQ(pc_sent.bytes.substr(0, 10), "\xAA\x55\xAA\x55\xA5\x5A\xA5\x5A\xC3\x3C");
  EXPECT_EQ(pc_sent.bytes, modem_received.bytes);
  EXPECT_EQ(pc_received.bytes, modem_sent.bytes);
  EXPECT_FALSE(pc_received.bytes.empty());
  // The scheduling first (which class depends on what the system allows), then the line.
  EXPECT_EQ(pc_sent.notes.rfind("scheduling ", 0), 0u) << pc_sent.notes;
  const std::string after_scheduling = pc_sent.notes.substr(pc_sent.notes.find('\n') + 1);
  EXPECT_EQ(after_scheduling.rfind(
                "line " + run.slave_path + " opened (pseudo-terminal " + run.slave_path +
                    ", line kind pty): DTR RTS up\nrate 115200 bit/s\nphase handshake for the loader\n",
                0),
            0u)
      << pc_sent.notes;
  EXPECT_NE(pc_sent.notes.find("rate 9600 bit/s\n"), std::string::npos) << pc_sent.notes;  // the rate probe
  // A support engineer reads what ran, on what, and how it ended, without the program's sources.
  EXPECT_EQ(pc_sent.heading.rfind("# mfw trace\n# program: mfw 1.70, ", 0), 0u) << pc_sent.heading;
  for (const std::string part : {"\n# firmware: ", ", code CRC-16 0x", "\n# command line: mfw /q /b=115200\n",
                                 "\n# started: 20", " UTC\n"}) {
    EXPECT_NE(pc_sent.heading.find(part), std::string::npos) << part << "\n" << pc_sent.heading;
  }
  const std::string ending = "end exit 16: ERROR(16) Modem platform not compatible with MFW\n";
  ASSERT_GE(pc_sent.notes.size(), ending.size());
  EXPECT_EQ(pc_sent.notes.substr(pc_sent.notes.size() - ending.size()), ending) << pc_sent.notes;
}

// A trace named where no trace belongs (a device, the modem's own line: an easy slip between the
// two variables) is refused before a byte is written there, and the run goes on without it: the
// modem's line carries only the protocol, so the refusal comes from the modem's answer alone.
TEST(PtyDownload, ATraceOnADeviceOrTheModemsOwnLineIsRefused) {
  for (const std::string trace : {"/dev/full", "DEVICE"}) {
    SCOPED_TRACE(trace);
    e2e::DownloadSetup s = setup({"/q", "/b=115200"}, {"--platform", "99"});
    s.mfw_environment = {"MFW_TRACE=" + trace};
    e2e::PtyDownload run(s);
    ASSERT_TRUE(run.start()) << run.problem;
    ASSERT_TRUE(run.finish()) << run.problem;
    EXPECT_EQ(run.mfw().exit_code(), 16) << run.mfw().err();
    const std::string shown = trace == "DEVICE" ? run.slave_path : trace;
    EXPECT_EQ(run.mfw().err(), "mfw: cannot write the trace " + shown +
                                   ": it is a device, not a file; going on without it\n" + device_lines(run) +
                                   PLATFORM_99_REFUSED);
  }
}

// A FIFO whose reader stops in the middle of the code: the download goes on at the line's rate (the
// bar keeps growing while the FIFO takes nothing) and a SIGTERM still ends the run at once.
TEST(PtyDownload, AStalledTraceReaderHoldsNeitherTheLineNorAnEnd) {
  const test_support::TempFolder traces("mfw-traces");
  const std::string fifo = (traces.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
  ASSERT_GE(reader, 0);
  e2e::DownloadSetup s = on_terminal(setup({"/b=115200", "/p"}));
  s.mfw_environment = {"MFW_TRACE=" + fifo};
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  const std::optional<size_t> code = code_bar_started(run);
  ASSERT_TRUE(code) << run.mfw().out();
  // 20 cells are 128,660 code bytes, far past what the FIFO holds.
  ASSERT_TRUE(run.mfw().await_output(std::string(20, '#'), std::chrono::seconds(30), *code))
      << run.mfw().out();
  run.mfw().signal(SIGTERM);
  const auto asked = e2e::Clock::now();
  ASSERT_TRUE(run.mfw().wait(std::chrono::seconds(30)));
  EXPECT_LT(e2e::Clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(run.mfw().ending_signal(), SIGTERM);
  run.finish();
  close(reader);
}

// The modem goes away while it erases: no byte can come any more, so the wait for its report ends as
// a held transfer does, with 13 and its message within 11 s, not after the erase's five minutes.
TEST(PtyDownload, AModemGoneDuringTheEraseEndsTheRunWith13WithinElevenSeconds) {
  e2e::PtyDownload run(on_terminal(setup({"/b=115200", "/p"}, {"--erase", "60"})));
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.mfw().await_output(texts::ERASING, std::chrono::seconds(30))) << run.mfw().out();
  run.modemsim().signal(SIGKILL);
  const auto hung_up = e2e::Clock::now();
  ASSERT_TRUE(run.mfw().wait(std::chrono::seconds(60)));
  EXPECT_LT(e2e::Clock::now() - hung_up, std::chrono::seconds(11));
  EXPECT_EQ(run.mfw().exit_code(), 13) << run.mfw().out();
  const std::string& out = run.mfw().out();
  const std::string hung_up_line = "mfw: serial device " + run.slave_path + " hung up\r\n";
  EXPECT_NE(out.find(hung_up_line), std::string::npos) << out;
  EXPECT_EQ(out.find(hung_up_line), out.rfind(hung_up_line)) << "told more than once";
  const std::string end = "  ERROR(13) Modem not responding\r\n";
  ASSERT_GT(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  run.finish();
}

TEST(PtyDownload, RefusedPlatformEndsWith16) {
  e2e::PtyDownload run(setup({"/q", "/b=115200"}, {"--platform", "99"}));
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  EXPECT_EQ(run.mfw().exit_code(), 16) << run.mfw().err() << run.modemsim().err();
  EXPECT_EQ(run.mfw().out(), texts::LOOKING + texts::numbered(16, "Modem platform not compatible with MFW"));
  EXPECT_EQ(run.mfw().err(), device_lines(run) + PLATFORM_99_REFUSED);
}

// The refusal's 0 is the run's last byte: the UART still sends it after the program has ended, and
// the modem takes exactly that one byte after its identity.
TEST(PtyDownload, EveryRefusalReachesTheModem) {
  struct Case {
    std::vector<std::string> mfw_arguments, faults;
    int exit_code;
  };
  const Case cases[] = {
      {{"/q"}, {"--platform", "99"}, 16},
      {{"/p"}, {"--country", "5"}, 18},
      {{"/q"}, {"--third", "1"}, 15},
      {{"/p", "/b=115200"}, {"--fault-stage", "code", "--third", "1"}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.back());
    e2e::PtyDownload run(setup(c.mfw_arguments, c.faults));
    ASSERT_TRUE(run.start()) << run.problem;
    ASSERT_TRUE(run.finish()) << run.problem;
    EXPECT_EQ(run.mfw().exit_code(), c.exit_code) << run.mfw().err() << run.modemsim().err();
    EXPECT_NE(run.modemsim().err().find("modemsim: refused 1 time(s); 0 byte(s) after the end\n"),
              std::string::npos)
        << run.modemsim().err();
  }
}

}  // namespace
