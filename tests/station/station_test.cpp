// build/mfw-station against build/modemsim on pseudo-terminals, in real time: a bench of eight with
// two faulty modems, the table on a terminal, a watched folder, and the signals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Child;
using test_support::ChildOptions;

std::unique_ptr<Child> make_child(std::vector<std::string> argv, std::vector<std::string> environment,
                                  bool terminal) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.environment = std::move(environment);
  options.terminal = terminal;
  return std::make_unique<Child>(options);
}

// A modemsim on a pseudo-terminal of its own: short delays, so a download is mostly line time.
struct Modem {
  std::unique_ptr<Child> child;
  std::string pty;
};

Modem start_modem(std::vector<std::string> faults = {}) {
  std::vector<std::string> argv = {MODEMSIM_PROGRAM, "--erase", "0.3",     "--crc", "0.1",
                                   "--restart",      "0.1",     "--reset", "0.5",   "--check"};
  argv.insert(argv.end(), faults.begin(), faults.end());
  Modem modem;
  modem.child = make_child(argv, {}, false);
  const std::optional<std::string> pty = modem.child->read_line(10s);
  if (!pty || pty->rfind("/dev/", 0) != 0) throw std::runtime_error("modemsim named no device");
  modem.pty = *pty;
  return modem;
}

std::unique_ptr<Child> start_station(std::vector<std::string> arguments, bool terminal = false) {
  std::vector<std::string> argv = {STATION_PROGRAM, "--mfw", MFW_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return make_child(argv, {"LC_ALL=C", "TERM=xterm"}, terminal);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<json> records(const std::filesystem::path& file, const std::string& format) {
  std::vector<json> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const json record = json::parse(line);
    if (record.value("format", "") == format) found.push_back(record);
  }
  return found;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int count_prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Eight modems at once, three runs at a time, standard output on a pipe: the plain lines, the record
// and the exit code.
TEST(Station, BenchOfEightWithTwoFaultyModems) {
  test_support::TempFolder folder("mfw-station");
  const std::filesystem::path report = folder.path() / "bench.jsonl";
  std::vector<Modem> modems;
  for (int i = 0; i < 6; ++i) modems.push_back(start_modem());
  modems.push_back(start_modem({"--platform", "99"}));
  modems.push_back(start_modem({"--report", "25@1000"}));
  const std::string& refused = modems[6].pty;
  const std::string& bad_crc = modems[7].pty;
  std::vector<std::string> arguments = {"--rate", "115200", "--jobs", "3", "--report", report.string()};
  for (const Modem& m : modems) arguments.push_back(m.pty);
  auto station = start_station(arguments);
  ASSERT_TRUE(station->wait(360s)) << station->out();
  EXPECT_EQ(station->exit_code(), 1) << station->out() << station->err();

  const std::vector<std::string> lines = lines_of(station->out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "8 runs: 6 succeeded, 2 failed (bad-crc 1, platform 1)");
  // Every other line begins with its device's name; never more than three runs at once.
  int running = 0, most = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto named = std::find_if(modems.begin(), modems.end(),
                                    [&](const Modem& m) { return line.rfind(m.pty + ": ", 0) == 0; });
    ASSERT_NE(named, modems.end()) << line;
    const std::string event = line.substr(named->pty.size() + 2);
    if (event == "started") most = std::max(most, ++running);
    if (event.rfind("ok, exit 0 after ", 0) == 0 || event.rfind("failed: ", 0) == 0) --running;
  }
  EXPECT_EQ(most, 3);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(count_prefixed(lines, modems[i].pty + ": ok, exit 0 after "), 1) << modems[i].pty;
    EXPECT_TRUE(has(lines, modems[i].pty + ": started"));
  }
  EXPECT_EQ(count_prefixed(lines, refused + ": failed: platform, exit 16 after "), 1);
  EXPECT_EQ(count_prefixed(lines, bad_crc + ": failed: bad-crc, exit 25 after "), 1);
  EXPECT_TRUE(has(lines, bad_crc + ": ERROR(25) Modem reports bad CRC")) << station->out();

  // The station's own lines: a start, one result per device, the summary.
  const std::vector<json> own = records(report, "mfw-station");
  ASSERT_EQ(own.size(), 10u);
  EXPECT_EQ(own.front()["event"], "start");
  EXPECT_EQ(own.front()["devices"].size(), 8u);
  std::map<std::string, json> results;
  for (size_t i = 1; i + 1 < own.size(); ++i) {
    EXPECT_EQ(own[i]["event"], "result");
    EXPECT_EQ(own[i]["version"], 1);
    results[own[i]["device"]] = own[i];
  }
  ASSERT_EQ(results.size(), 8u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results[modems[i].pty]["exit_code"], 0);
    EXPECT_EQ(results[modems[i].pty]["result"], "ok");
    EXPECT_GT(results[modems[i].pty]["seconds"].get<double>(), 10.0);
  }
  EXPECT_EQ(results[refused]["exit_code"], 16);
  EXPECT_EQ(results[refused]["result"], "platform");
  EXPECT_EQ(results[bad_crc]["exit_code"], 25);
  EXPECT_EQ(results[bad_crc]["result"], "bad-crc");
  const json& summary = own.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["succeeded"], 6);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["by_result"], json({{"ok", 6}, {"platform", 1}, {"bad-crc", 1}}));
  EXPECT_EQ(summary["exit_code"], 1);

  // mfw's own record of each run, in the same file.
  std::map<std::string, json> runs;
  for (const json& run : records(report, "mfw-run")) runs[run["device"]["given"]] = run;
  ASSERT_EQ(runs.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const json& run = runs[modems[i].pty];
    EXPECT_EQ(run["exit"]["code"], results[modems[i].pty]["exit_code"]) << modems[i].pty;
    EXPECT_FALSE(run["firmware"]["crc"].is_null());
    EXPECT_FALSE(run["identity"].empty()) << run.dump();
    EXPECT_FALSE(run["phases"].empty()) << run.dump();
  }

  // The six good modems hold the firmware.
  for (size_t i = 0; i < 6; ++i) {
    modems[i].child->signal(SIGTERM);
    ASSERT_TRUE(modems[i].child->wait(30s));
    EXPECT_EQ(modems[i].child->exit_code(), 0) << "modemsim " << modems[i].pty;
  }
}

// On a terminal: the table, redrawn in place, its rows' last state, and the summary under it.
TEST(Station, TableOnATerminal) {
  std::vector<Modem> modems;
  modems.push_back(start_modem({"--platform", "99"}));
  modems.push_back(start_modem({"--fault-stage", "code", "--report", "25@100000"}));
  auto station = start_station({"--rate", "115200", modems[0].pty, modems[1].pty}, true);
  ASSERT_TRUE(station->wait(120s)) << station->out();
  EXPECT_EQ(station->exit_code(), 1);
  const std::string& out = station->out();
  // The last drawing: after the last move of the cursor up over the table.
  const size_t up = out.rfind("A\x1b[2K");
  ASSERT_NE(up, std::string::npos) << out;
  std::vector<std::string> screen = lines_of(out.substr(up + 1));
  for (std::string& line : screen) {
    if (line.rfind("\x1b[2K", 0) == 0) line.erase(0, 4);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  ASSERT_GE(screen.size(), 4u) << out;
  EXPECT_EQ(screen[0].rfind("DEVICE", 0), 0u) << screen[0];
  const std::string name0 = modems[0].pty.substr(5), name1 = modems[1].pty.substr(5);  // "pts/N"
  EXPECT_EQ(screen[1].rfind(name0 + " ", 0), 0u) << screen[1];
  EXPECT_NE(screen[1].find("platform"), std::string::npos) << screen[1];
  EXPECT_EQ(screen[2].rfind(name1 + " ", 0), 0u) << screen[2];
  EXPECT_NE(screen[2].find("bad-crc"), std::string::npos) << screen[2];
  EXPECT_NE(screen[2].find("% #"), std::string::npos) << screen[2];  // the code transfer had begun
  for (const std::string& line : screen) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_EQ(screen.back(), "2 runs: 0 succeeded, 2 failed (bad-crc 1, platform 1)");
  // No more than ten drawings a second (and a few for the events around them).
  const auto drawings = static_cast<double>(std::count(out.begin(), out.end(), '\x1b')) / 3;
  EXPECT_LT(drawings, 10 * station->wall_seconds() + 10) << station->wall_seconds();
}

// A watched folder: a link that appears is flashed once; one that goes and comes back, again.
TEST(Station, WatchedFolderFlashesEachPlugIn) {
  test_support::TempFolder folder("mfw-station");
  const std::filesystem::path watched = folder.path() / "by-id";
  std::filesystem::create_directory(watched);
  const std::filesystem::path report = folder.path() / "watch.jsonl";
  Modem first = start_modem({"--platform", "99"});
  Modem second = start_modem({"--platform", "99"});
  auto station =
      start_station({"--rate", "115200", "--report", report.string(), "--watch", watched.string()});
  const std::string link = (watched / "usb-Bench_Adapter_A1-if00-port0").string();

  std::filesystem::create_symlink(first.pty, link);
  const std::optional<size_t> first_run = station->await_output(link + ": failed: platform, exit 16", 60s);
  ASSERT_TRUE(first_run) << station->out();
  EXPECT_FALSE(station->await_output(link + ": started", 2s, *first_run)) << "a second run for one plug-in";

  std::filesystem::remove(link);
  std::this_thread::sleep_for(500ms);
  std::filesystem::create_symlink(second.pty, link);
  ASSERT_TRUE(station->await_output(link + ": failed: platform, exit 16", 60s, *first_run)) << station->out();
  station->signal(SIGINT);
  ASSERT_TRUE(station->wait(30s)) << station->out();
  EXPECT_EQ(station->exit_code(), 1);
  const std::vector<std::string> lines = lines_of(station->out());
  EXPECT_EQ(count_prefixed(lines, link + ": started"), 2) << station->out();
  EXPECT_EQ(lines.back(), "2 runs: 0 succeeded, 2 failed (platform 2)");
  int results = 0;
  for (const json& line : records(report, "mfw-station")) {
    if (line["event"] == "result") {
      ++results;
      EXPECT_EQ(line["device"], link);
    }
  }
  EXPECT_EQ(results, 2);
}

// SIGTERM: the waiting device never starts, the running run goes on; a second SIGTERM reaches it,
// and mfw's record says so.
TEST(Station, FirstSigtermStopsStartsSecondPassesItOn) {
  test_support::TempFolder folder("mfw-station");
  const std::filesystem::path report = folder.path() / "stop.jsonl";
  Modem running = start_modem();
  Modem waiting = start_modem();
  auto station = start_station(
      {"--rate", "115200", "--jobs", "1", "--report", report.string(), running.pty, waiting.pty});
  ASSERT_TRUE(station->await_output(running.pty + ": started", 30s)) << station->out();
  std::this_thread::sleep_for(3s);  // the download under way
  station->signal(SIGTERM);
  const std::optional<size_t> stopping = station->await_output("mfw-station: stopping", 10s);
  ASSERT_TRUE(stopping) << station->out();
  // Three seconds on, the run still goes on: no result of it has come.
  EXPECT_FALSE(station->await_output(running.pty + ": ok", 3s, *stopping)) << "the run was cut short";
  EXPECT_FALSE(station->await_output(running.pty + ": failed", 0s, *stopping)) << "the run was cut short";
  station->signal(SIGTERM);
  ASSERT_TRUE(station->wait(60s)) << station->out();
  const std::vector<std::string> lines = lines_of(station->out());
  EXPECT_EQ(count_prefixed(lines, running.pty + ": failed: SIGTERM, exit 143 after "), 1) << station->out();
  EXPECT_EQ(count_prefixed(lines, waiting.pty + ": "), 0) << station->out();
  EXPECT_EQ(lines.back(), "1 run: 0 succeeded, 1 failed (SIGTERM 1); 1 not started");
  EXPECT_EQ(station->exit_code(), 1);
  const std::vector<json> runs = records(report, "mfw-run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["signal"], "SIGTERM");
  EXPECT_EQ(runs[0]["exit"]["code"], 143);
}

}  // namespace

namespace {

// What the station refuses before it starts any run: usage errors (2), and a report that is a link
// or not a regular file (71), whose target is left as it was.
TEST(Station, RefusesBeforeAnyRun) {
  test_support::TempFolder folder("mfw-station");
  const std::filesystem::path target = folder.path() / "target";
  std::ofstream(target) << "keep\n";
  std::filesystem::create_symlink(target, folder.path() / "link");
  const struct {
    std::vector<std::string> arguments;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "no device given"},
      {{"--rate", "115201", "/dev/null"}, 2, "--rate takes"},
      {{"--jobs", "0", "/dev/null"}, 2, "--jobs takes"},
      {{"--watch", "a", "b"}, 2, "--watch takes one folder"},
      {{"--frobnicate", "/dev/null"}, 2, "unknown option --frobnicate"},
      {{"--report", (folder.path() / "link").string(), "/dev/null"}, 71, "symbolic link"},
      {{"--report", folder.path().string(), "/dev/null"}, 71, "cannot be used"},
  };
  for (const auto& c : cases) {
    auto station = start_station(c.arguments);
    ASSERT_TRUE(station->wait(10s));
    EXPECT_EQ(station->exit_code(), c.code) << c.says;
    EXPECT_NE(station->err().find(c.says), std::string::npos) << station->err();
    EXPECT_EQ(station->out().find("started"), std::string::npos) << station->out();
  }
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep\n");
}

}  // namespace
