// The station's table and words, and runs of a stand-in for mfw: a script that writes its progress
// at once, so that the station's own handling shows in a second or two.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "station/results.h"
#include "station/run.h"
#include "station/table.h"
#include "station/watch.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace station {
namespace {

TEST(StationNames, ShortNamesKeepWhatTellsAdaptersApart) {
  const struct {
    const char* device;
    const char* shown;
  } cases[] = {
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "FTDI_FT232R_USB_UART_A1B2C3"},
      {"/dev/serial/by-id/usb-FTDI_Quad_RS232-HS-if02-port0", "FTDI_Quad_RS232-HS-if02-port0"},
      {"/dev/ttyUSB0", "ttyUSB0"},
      {"/dev/pts/7", "pts/7"},
      {"/tmp/bench/modem-3", "modem-3"},
      {"modem-3", "modem-3"},
      {"/tmp/bench/evil\x1b[2Jname", "evil\\x1B[2Jname"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_name(c.device), c.shown) << c.device;
}

TEST(StationNames, CutNamesKeepTheirEnd) {
  EXPECT_EQ(keep_end("FTDI_FT232R_A1B2C3", 18, true), "FTDI_FT232R_A1B2C3");
  EXPECT_EQ(keep_end("FTDI_FT232R_A1B2C3", 8, true), "\u2026_A1B2C3");
  EXPECT_EQ(keep_end("FTDI_FT232R_A1B2C3", 8, false), "~_A1B2C3");
  // Each block character is several bytes but one column, and the cut drops whole characters: at
  // width 4 the tilde plus "abc" fill the four columns.
  EXPECT_EQ(keep_end("\u2588\u2588\u2588abc", 4, false), "~abc");  // whole characters go, never half of one
}

TEST(StationTable, BarFillsItsShareOfTheWidth) {
  const struct {
    int percent;
    size_t width;
    bool utf8;
    const char* drawn;
  } cases[] = {
      {-1, 4, false, "    "}, {0, 4, false, "...."},   {49, 4, false, "#..."},
      {50, 4, false, "##.."}, {100, 4, false, "####"}, {50, 2, true, "\u2588\u2591"},
  };
  for (const auto& c : cases) EXPECT_EQ(bar(c.percent, c.width, c.utf8), c.drawn) << c.percent;
}

TEST(StationTable, ElapsedTime) {
  EXPECT_EQ(elapsed_text(0), "0:00");
  EXPECT_EQ(elapsed_text(59.9), "0:59");
  EXPECT_EQ(elapsed_text(61), "1:01");
  EXPECT_EQ(elapsed_text(3725), "1:02:05");
}

// Rows of device, phase, percent, seconds and result. A percent of -1 stands for none known, and
// the waiting row has neither a phase nor any time yet.
std::vector<Row> bench() {
  return {
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "erase", 37, 12.4, "running"},
      {"/dev/ttyUSB1", "handshake for the loader", -1, 0.5, "running"},
      {"/dev/ttyUSB2", "", -1, 0, "waiting"},
      {"/dev/ttyUSB3", "verdict on the code", 100, 65, "bad-crc"},
  };
}

// At 120 columns the header plus the four rows make five lines. The bar is 30 cells wide here: 37%
// of 30 is 11.1, drawn as 11 filled cells and 19 empty ones. The times are truncated to whole
// seconds, so 12.4 shows as 0:12 and 65 as 1:05.
TEST(StationTable, WideTerminalShowsEveryColumn) {
  const std::vector<std::string> lines = render_table(bench(), 120, false);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("DEVICE", 0), 0u);
  EXPECT_NE(lines[1].find("FTDI_FT232R_USB_UART_A1B2C3  erase"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" 37% " + std::string(11, '#') + std::string(19, '.') + " "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("0:12  running"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("handshake for the loader"), std::string::npos);
  // At 100% all 30 cells are filled, and the time column is padded before "1:05".
  EXPECT_NE(lines[4].find("100% " + std::string(30, '#') + "    1:05  bad-crc"), std::string::npos)
      << lines[4];
  // A waiting run has no time yet.
  EXPECT_EQ(lines[3].find(':'), std::string::npos) << lines[3];
}

// Every width from 200 down to 20 is tried in both character sets. columns_of counts display
// columns rather than bytes, so each multi-byte bar cell counts as one, and every line must stay
// strictly below the width.
TEST(StationTable, EveryLineFitsTheTerminal) {
  for (size_t columns : {200u, 120u, 80u, 60u, 40u, 20u}) {
    for (bool utf8 : {false, true}) {
      for (const std::string& line : render_table(bench(), columns, utf8)) {
        EXPECT_LT(columns_of(line), columns) << columns << ": " << line;
      }
    }
  }
}

// At 80 columns the bar goes away, but the percent and the result word stay.
TEST(StationTable, NarrowTerminalDropsTheBarBeforeTheWords) {
  const std::vector<std::string> lines = render_table(bench(), 80, false);
  EXPECT_EQ(lines[1].find("###"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("37%"), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find("bad-crc"), std::string::npos) << lines[4];
  // The name gives way at its front: the serial number stays.
  EXPECT_NE(lines[1].find("A1B2C3"), std::string::npos) << lines[1];
}

// Codes above 128 are read as 128 plus a signal number, so 143 is SIGTERM (15) and 129 is SIGHUP
// (1). 128 itself is not a signal and comes out as "exit-128". 127 means the program never
// started, and any code without a word falls back to "exit-N", as 99 does.
TEST(StationResults, WordsForExitCodes) {
  const struct {
    int code;
    const char* word;
  } cases[] = {{0, "ok"},
               {13, "not-responding"},
               {15, "handshake"},
               {16, "platform"},
               {18, "country"},
               {25, "bad-crc"},
               {7, "bad-option"},
               {143, "SIGTERM"},
               {127, "not-started"},
               {99, "exit-99"},
               // mfw's documented codes at the edges of its ranges and those next to each other
               {3, "nothing-done"},
               {4, "bad-option"},
               {12, "bad-option"},
               {24, "line-checksum"},
               {26, "gap-timeout"},
               {27, "erase-error"},
               {28, "write-error"},
               {31, "unknown-message"},
               {32, "unknown-reply"},
               {71, "setup-failed"},
               {128, "exit-128"},
               {129, "SIGHUP"}};
  for (const auto& c : cases) EXPECT_EQ(result_word(c.code), c.word) << c.code;
}

// Failures are listed by word in alphabetical order with their counts. One run reads "run" rather
// than "runs". The argument is the number of devices not started, and its clause appears only when
// that number is nonzero.
TEST(StationResults, SummaryCountsByResult) {
  Tally tally;
  for (const char* r : {"ok", "platform", "ok", "bad-crc", "ok", "platform"}) tally.add(r);
  EXPECT_EQ(tally.summary(0), "6 runs: 3 succeeded, 3 failed (bad-crc 1, platform 2)");
  Tally clean;
  clean.add("ok");
  EXPECT_EQ(clean.summary(2), "1 run: 1 succeeded, 0 failed; 2 not started");
}

// "phase" keeps everything after its space, spaces included. "percent" takes only whole numbers
// from 0 to 100, so 101, -1 and "5x" give NONE. "end" needs a number, and a word run together with
// its argument is not recognised.
TEST(StationProgress, LinesOfTheProgressPipe) {
  const struct {
    const char* line;
    Progress::Kind kind;
    int number;
    const char* phase;
  } cases[] = {
      {"phase code", Progress::PHASE, 0, "code"},
      {"phase verdict on the code", Progress::PHASE, 0, "verdict on the code"},
      {"percent 0", Progress::PERCENT, 0, ""},
      {"percent 100", Progress::PERCENT, 100, ""},
      {"percent 101", Progress::NONE, 0, ""},
      {"percent -1", Progress::NONE, 0, ""},
      {"percent 5x", Progress::NONE, 0, ""},
      {"end 0", Progress::END, 0, ""},
      {"end 16", Progress::END, 16, ""},
      {"end", Progress::NONE, 0, ""},
      {"phasecode", Progress::NONE, 0, ""},
  };
  for (const auto& c : cases) {
    const Progress p = parse_progress_line(c.line);
    EXPECT_EQ(p.kind, c.kind) << c.line;
    // The number field is checked only for PERCENT and END, and the phase text only for PHASE.
    if (c.kind == Progress::PHASE) {
      EXPECT_EQ(p.phase, c.phase) << c.line;
    } else if (c.kind != Progress::NONE) {
      EXPECT_EQ(p.number, c.number) << c.line;
    }
  }
}

// A stand-in for mfw says what it was given on its output and writes its progress; the last line of
// each pipe has no line feed. The station's own MFW_DEVICE and MFW_PROGRESS_FD must not reach it.
TEST(StationRun, GivesTheDeviceAndTakesEveryLineOfBothPipes) {
  test_support::TempFolder folder;
  const std::filesystem::path program = folder.path() / "mfw";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
              "echo \"$1 $2 $3 $MFW_DEVICE $MFW_PROGRESS_FD\"\n"
              "printf 'phase code\\npercent 100\\nend 0' >&$MFW_PROGRESS_FD\n"
              "printf 'the end'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // These values are set only around start() and removed right after it. If they reached the
  // child, the output would show "/dev/the-stations-own" and 9.
  setenv("MFW_DEVICE", "/dev/the-stations-own", 1);
  setenv("MFW_PROGRESS_FD", "9", 1);
  station::Run run;
  std::string problem;
  // On false, start leaves its reason in problem, which the assertion prints.
  const bool started = run.start({program.string(), "115200", ""}, "/dev/ttyUSB7", problem);
  unsetenv("MFW_DEVICE");
  unsetenv("MFW_PROGRESS_FD");
  ASSERT_TRUE(started) << problem;

  std::vector<std::string> output, progress;
  bool output_open = true, progress_open = true;
  // A deadline keeps a child that never closes its pipes from stalling the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((output_open || progress_open) && std::chrono::steady_clock::now() < give_up) {
    pollfd fds[] = {{run.output_fd(), POLLIN, 0}, {run.progress_fd(), POLLIN, 0}};
    (void)poll(fds, 2, 1000);
    // Each reader returns false once its pipe has closed. Reading on until then is what delivers
    // the last line that has no line feed: "the end" and "end 0".
    if (output_open) output_open = run.read_output(output);
    if (progress_open) progress_open = run.read_progress(progress);
  }
  int status = 0;
  // The child is reaped after both of its pipes have closed.
  waitpid(run.pid(), &status, 0);
  EXPECT_EQ(output, (std::vector<std::string>{"/q /p /b=115200 /dev/ttyUSB7 3", "the end"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"phase code", "percent 100", "end 0"}));
}

// Two devices, one run at a time: the stand-in refuses to run beside another of itself, writes every
// percent, adds a record of its own to the report, and ends its output without a line feed.
TEST(StationWithAStandIn, TellsEachTenthOnceKeepsToItsJobsAndSharesTheReport) {
  // The lock is a directory, and mkdir fails if it already exists. A second copy running beside
  // the first would therefore exit 99, and that would break the all-succeeded summary. The
  // 0.3-second sleep holds the lock long enough for any overlap to show.
  test_support::TempFolder folder;
  const std::filesystem::path program = folder.path() / "mfw";
  const std::filesystem::path report = folder.path() / "bench.jsonl";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
              "mkdir \"$STAND_IN_LOCK\" || exit 99\n"
              "echo 'phase code' >&3\n"
              "i=1; while [ $i -le 100 ]; do echo \"percent $i\" >&3; i=$((i + 1)); done\n"
              "echo '{\"format\":\"mfw-run\"}' >>\"$MFW_REPORT\"\n"
              "sleep 0.3\n"
              "rmdir \"$STAND_IN_LOCK\"\n"
              "printf 'Modem reports successful download!'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  test_support::ChildOptions options;
  // The same report file is given to the station and, through MFW_REPORT, to each run.
  options.argv = {STATION_PROGRAM, "--mfw",         program.string(),  "--jobs",         "1",
                  "--report",      report.string(), "/dev/stand-in-a", "/dev/stand-in-b"};
  options.environment = {"STAND_IN_LOCK=" + (folder.path() / "running").string(), "LC_ALL=C"};
  test_support::Child station(options);
  ASSERT_TRUE(station.wait(std::chrono::seconds(60))) << station.out();
  EXPECT_EQ(station.exit_code(), 0) << station.out() << station.err();

  std::vector<std::string> lines;
  std::istringstream out(station.out());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  for (const std::string device : {"/dev/stand-in-a", "/dev/stand-in-b"}) {
    std::vector<std::string> expected = {device + ": started", device + ": phase code"};
    // Of the hundred percent lines, only each tenth is expected, and each only once.
    for (int tenth = 1; tenth <= 10; ++tenth)
      expected.push_back(device + ": " + std::to_string(tenth * 10) + "%");
    // The two pipes are read as they come: the output's last line stands apart from the progress.
    const std::string last_output = device + ": Modem reports successful download!";
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
      // Two kinds of line are left out. The result line's elapsed time varies. The output's last
      // line can fall anywhere among the progress lines, so it is checked separately below.
      if (line.rfind(device + ": ", 0) == 0 && line.rfind(device + ": ok, exit 0 after ", 0) != 0 &&
          line != last_output)
        seen.push_back(line);
    }
    EXPECT_EQ(seen, expected) << station.out();
    // That last output line must appear exactly once, even though it has no line feed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), last_output), 1) << station.out();
  }
  ASSERT_FALSE(lines.empty());
  // The summary is the station's last line.
  EXPECT_EQ(lines.back(), "2 runs: 2 succeeded, 0 failed");

  // Each writer appends: neither the station's lines nor the runs' overwrite one another.
  int runs = 0, own = 0;
  // The report is read line by line, counting whole lines, so any pair of records written over
  // each other would show up as a wrong count.
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line == "{\"format\":\"mfw-run\"}") ++runs;
    if (line.rfind("{\"format\":\"mfw-station\"", 0) == 0) ++own;
  }
  EXPECT_EQ(runs, 2);
  // The four station records are the start, one result for each of the two devices, and the
  // summary.
  EXPECT_EQ(own, 4);  // the start, a result per device, the summary
}

// A hang-up stops new runs but is no Ctrl-C: the SIGTERM after it is the first, which passes nothing
// on, and the run in progress finishes.
TEST(StationWithAStandIn, AHangUpThenSigtermLetsTheRunFinish) {
  // The three-second sleep keeps the run going while the signals are sent.
  test_support::TempFolder folder;
  const std::filesystem::path program = folder.path() / "mfw";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nsleep 3\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  test_support::ChildOptions options;
  options.argv = {STATION_PROGRAM, "--mfw", program.string(), "/dev/stand-in"};
  options.environment = {"LC_ALL=C"};
  test_support::Child station(options);
  // Waiting for "started" makes sure the hang-up arrives while a run is in progress.
  ASSERT_TRUE(station.await_output("/dev/stand-in: started", std::chrono::seconds(30)).has_value())
      << station.out();
  station.signal(SIGHUP);
  ASSERT_TRUE(station.await_output("mfw-station: stopping", std::chrono::seconds(30)).has_value())
      << station.out();
  station.signal(SIGTERM);
  ASSERT_TRUE(station.wait(std::chrono::seconds(60))) << station.out();
  // No SIGTERM is passed on, and the run still ends with "ok, exit 0".
  EXPECT_EQ(station.out().find("passing SIGTERM on"), std::string::npos) << station.out();
  EXPECT_NE(station.out().find("/dev/stand-in: ok, exit 0 after "), std::string::npos) << station.out();
  EXPECT_EQ(station.exit_code(), 0) << station.out();
}

// An adapter's link is made, renamed away and back (as udev replaces links), and removed: each
// coming is an appearance and each going a removal, whichever way the name came or went.
TEST(StationWatch, LinksMadeMovedAndRemoved) {
  // The watched folder is created under a temporary one, so the rename can move a link out of it
  // and back.
  test_support::TempFolder base;
  const std::filesystem::path folder = base.path() / "by-id";
  std::filesystem::create_directory(folder);
  { std::ofstream(folder / "usb-before"); }
  Watch watch(folder.string());
  std::string problem;
  ASSERT_TRUE(watch.start(problem)) << problem;
  std::vector<std::string> appeared, went;
  // look_again reports the links that already exist, so one made before start() is not missed.
  watch.look_again(appeared);
  EXPECT_EQ(appeared, (std::vector<std::string>{(folder / "usb-before").string()}));

  // The helper waits up to ten seconds for the watch descriptor to become readable, then collects
  // one batch of appearances and removals.
  const auto events = [&] {
    appeared.clear();
    went.clear();
    pollfd ready{watch.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 10000), 1);
    watch.read_events(appeared, went);
  };
  const std::string adapter = (folder / "usb-adapter").string();
  { std::ofstream(folder / "usb-adapter"); }
  events();
  EXPECT_EQ(appeared, std::vector<std::string>{adapter});
  EXPECT_TRUE(went.empty());
  // A rename out of the folder counts as a removal, and renaming it back counts as an appearance.
  // The tests below check both.
  std::filesystem::rename(adapter, base.path() / "away");
  events();
  EXPECT_TRUE(appeared.empty());
  EXPECT_EQ(went, std::vector<std::string>{adapter});
  std::filesystem::rename(base.path() / "away", adapter);
  events();
  EXPECT_EQ(appeared, std::vector<std::string>{adapter});
  std::filesystem::remove(adapter);
  events();
  EXPECT_EQ(went, std::vector<std::string>{adapter});
}

}  // namespace
}  // namespace station
