// build/mfw's record (MFW_REPORT) and progress lines (MFW_PROGRESS_FD) on a real file and a real
// descriptor, against build/modemsim on a pseudo-terminal: a good run, a refused modem, a run ended
// by SIGTERM, and a progress reader that reads nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "tests/e2e/pty_download.h"
#include "tests/support/program_texts.h"

namespace {

using nlohmann::json;

e2e::DownloadSetup setup(std::vector<std::string> modem_faults = {}) {
  e2e::DownloadSetup s;
  s.mfw = MFW_PROGRAM;
  s.modemsim = MODEMSIM_PROGRAM;
  s.mfw_arguments = {"/q", "/p", "/b=115200"};
  s.modemsim_arguments = e2e::quick_modem();
  s.modemsim_arguments.insert(s.modemsim_arguments.end(), modem_faults.begin(), modem_faults.end());
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream all;
  all << file.rdbuf();
  return lines_of(all.str());
}

// The one record in the report file, which must be ours alone.
json the_record(const std::filesystem::path& report) {
  struct stat st {};
  EXPECT_EQ(stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = file_lines(report);
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? json() : json::parse(lines.front());
}

std::string crc_text() {
  char crc[8];
  std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(CARRIED_IMAGE_CRC));
  return crc;
}

uint32_t code_length() {
  uint32_t total = 0;
  for (const uint16_t length : CARRIED_IMAGE.code.length) total += length;
  return total;
}

std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

// modemsim's default identity, as the record names it.
json modemsim_identity(const char* stage) {
  return json{{"stage", stage},  {"acknowledgement", 0xA1}, {"country", 0xE2}, {"platform", 13},
              {"third_byte", 0}, {"fourth_byte", 1},        {"outcome", 14},   {"accepted", true}};
}

// A run that keeps its record in `report` and writes its progress lines to `progress` (mfw's 5).
e2e::DownloadSetup followed(const std::filesystem::path& report, int progress) {
  e2e::DownloadSetup s = setup();
  s.mfw_environment = {"MFW_REPORT=" + report.string(), "MFW_PROGRESS_FD=5"};
  s.mfw_passed_fds = {{progress, 5}};
  return s;
}

// A good run: the record holds the run field by field, and the progress lines follow it.
TEST(MfwRecord, AGoodRunAndItsProgressLines) {
  const test_support::TempFolder folder("mfw-record");
  const auto report = folder.path() / "runs.jsonl";
  int progress[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
  e2e::PtyDownload run(followed(report, progress[1]));
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  close(progress[1]);
  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().err();

  const json j = the_record(report);
  EXPECT_EQ(j["format"], "mfw-run");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["mfw"]["version"], "1.70");
  EXPECT_EQ(j["firmware"], (json{{"name", ""}, {"crc", crc_text()}, {"generated", CARRIED_IMAGE_GENERATED}}));
  EXPECT_EQ(j["device"],
            (json{{"given", run.slave_path}, {"resolved", resolved(run.slave_path)}, {"line_kind", "pty"}}));
  EXPECT_EQ(j["rate"], 115200);
  EXPECT_EQ(j["identity"], json::array({modemsim_identity("loader"), modemsim_identity("code")}));
  std::vector<std::string> phases;
  for (const json& p : j["phases"]) phases.push_back(p["name"]);
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "handshake for the loader", "erase", "loader", "verdict on the loader", "modem reset",
                        "handshake for the code", "erase", "code", "verdict on the code"}));
  EXPECT_EQ(j["bytes"], (json{{"loader", CARRIED_IMAGE.loader.length}, {"code", code_length()}}));
  // The line's rate on a busy machine: the benchmarks measure it; here only that it is a measure.
  EXPECT_GT(j["utilisation"].get<double>(), 0.5);
  EXPECT_LE(j["utilisation"].get<double>(), 1.01);
  EXPECT_EQ(j["exit"], (json{{"code", 0}, {"message", "Modem reports successful download!"}}));
  EXPECT_EQ(j["signal"], nullptr);
  EXPECT_EQ(j["hangup_outlived"], false);

  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(progress[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(progress[0]);
  // A turn woken late on a busy machine writes more than a hundredth of the code at once, and the
  // percent it passes over is not said: the percents only rise, to 100, inside the code's phase.
  std::vector<std::string> lines;
  std::vector<int> percents;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("percent ", 0) != 0) {
      lines.push_back(line);
      continue;
    }
    if (percents.empty()) lines.push_back("percents");
    percents.push_back(std::stoi(line.substr(8)));
  }
  std::vector<std::string> expected;
  for (const std::string& p : phases) {
    expected.push_back("phase " + p);
    if (p == "code") expected.push_back("percents");
  }
  expected.push_back("end 0");
  EXPECT_EQ(lines, expected);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end(), std::less_equal<int>())) << "they only rise";
  EXPECT_LE(percents.front(), 5);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_GE(percents.size(), 50u) << "a line for nearly every hundredth";
}

// A refused modem: the record says what it reported, the trace says it in words and ends with its
// end, and one line on standard error says what the firmware is for.
TEST(MfwRecord, ARefusedModemSaysWhatItIs) {
  const test_support::TempFolder folder("mfw-record");
  const auto report = folder.path() / "runs.jsonl", trace = folder.path() / "trace";
  e2e::DownloadSetup s = setup({"--platform", "99"});
  s.mfw_environment = {"MFW_REPORT=" + report.string(), "MFW_TRACE=" + trace.string()};
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  EXPECT_EQ(run.mfw().exit_code(), 16);
  EXPECT_EQ(run.mfw().out(), texts::LOOKING + texts::numbered(16, "Modem platform not compatible with MFW"));
  const std::string refusal =
      "mfw: the modem reports platform 99; this firmware is for platform 13, 12, 2 or 9\n";
  EXPECT_NE(run.mfw().err().find(refusal), std::string::npos) << run.mfw().err();

  const json j = the_record(report);
  json refused = modemsim_identity("loader");
  refused["platform"] = 99;
  refused["outcome"] = 16;
  refused["accepted"] = false;
  EXPECT_EQ(j["identity"], json::array({refused}));
  EXPECT_EQ(j["bytes"], (json{{"loader", nullptr}, {"code", nullptr}}));
  EXPECT_EQ(j["utilisation"], nullptr);
  EXPECT_EQ(j["exit"], (json{{"code", 16}, {"message", "ERROR(16) Modem platform not compatible with MFW"}}));

  const std::vector<std::string> lines = file_lines(trace);
  ASSERT_FALSE(lines.empty());
  std::string identity_line;
  for (const std::string& line : lines) {
    if (line.find(" identity for the loader: ") != std::string::npos) identity_line = line;
  }
  EXPECT_NE(identity_line.find(
                "identity for the loader: acknowledgement 0xA1, country 226, platform 99, third byte "
                "0, fourth byte 1: refused, the platform is not 13, 12, 2 or 9"),
            std::string::npos)
      << identity_line;
  EXPECT_NE(lines.back().find(" end exit 16: ERROR(16) Modem platform not compatible with MFW"),
            std::string::npos)
      << "the end is the trace's last line, after the refusal's 0 went out: " << lines.back();
}

// SIGTERM during the code transfer: the record is written on the way out, with the signal.
TEST(MfwRecord, ARunEndedBySigtermLeavesItsRecord) {
  const test_support::TempFolder folder("mfw-record");
  const auto report = folder.path() / "runs.jsonl";
  e2e::DownloadSetup s = setup();
  s.mfw_arguments = {"/p", "/b=115200"};
  s.mfw_environment = {"MFW_REPORT=" + report.string()};
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  const auto code = run.mfw().await_output(texts::TRANSMITTING_CODE, std::chrono::seconds(60));
  ASSERT_TRUE(code) << run.mfw().out();
  ASSERT_TRUE(run.mfw().await_output(std::string(3, texts::FULL_BLOCK), std::chrono::seconds(30), *code));
  run.mfw().signal(SIGTERM);
  ASSERT_TRUE(run.mfw().wait(std::chrono::seconds(10)));
  EXPECT_EQ(run.mfw().ending_signal(), SIGTERM);
  run.finish();

  const json j = the_record(report);
  EXPECT_EQ(j["exit"], (json{{"code", 128 + SIGTERM}, {"message", "ended by SIGTERM"}}));
  EXPECT_EQ(j["signal"], "SIGTERM");
  EXPECT_EQ(j["phases"].back()["name"], "code");
  EXPECT_EQ(j["bytes"]["loader"], CARRIED_IMAGE.loader.length);
  // Three blocks of the bar are three steps of 6433 bytes queued; a few may still wait to go out.
  EXPECT_GT(j["bytes"]["code"].get<uint32_t>(), 3u * 6433u - 64u);
  EXPECT_LT(j["bytes"]["code"].get<uint32_t>(), code_length());
  EXPECT_EQ(j["identity"].size(), 2u);
}

// A program that follows the run but reads nothing: its pipe is full before the run starts, every
// progress line is lost, and the download goes on to its end, the flash right.
TEST(MfwRecord, AProgressReaderThatReadsNothingCostsTheDownloadNothing) {
  const test_support::TempFolder folder("mfw-record");
  const auto report = folder.path() / "runs.jsonl";
  int progress[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(progress[1], filler.data(), filler.size()) > 0) {
  }
  while (write(progress[1], "x", 1) > 0) {
  }
  ASSERT_EQ(fcntl(progress[1], F_SETFL, O_WRONLY), 0);  // mfw gets a blocking descriptor, as a pipe is
  e2e::PtyDownload run(followed(report, progress[1]));
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  close(progress[1]);
  close(progress[0]);

  EXPECT_EQ(run.mfw().exit_code(), 0) << run.mfw().err();
  EXPECT_TRUE(run.flash() == modem::flash_after_download(CARRIED_IMAGE)) << "the modem's flash differs";
  const json j = the_record(report);
  EXPECT_EQ(j["exit"]["code"], 0);
  EXPECT_GT(j["utilisation"].get<double>(), 0.5) << "the line's rate, on a busy machine";
}

// A report or a descriptor that cannot be used is told once, and the run goes on without it.
TEST(MfwRecord, WhatCannotBeWrittenIsToldAndTheRunGoesOn) {
  const test_support::TempFolder folder("mfw-record");
  const auto target = folder.path() / "target", link = folder.path() / "link";
  std::ofstream(target) << "";
  std::filesystem::create_symlink(target, link);
  e2e::DownloadSetup s = setup({"--platform", "99"});
  s.mfw_environment = {"MFW_REPORT=" + link.string(), "MFW_PROGRESS_FD=99x"};
  e2e::PtyDownload run(s);
  ASSERT_TRUE(run.start()) << run.problem;
  ASSERT_TRUE(run.finish()) << run.problem;
  EXPECT_EQ(run.mfw().exit_code(), 16);
  const std::string told = "mfw: cannot write the report " + link.string() +
                           ": it is a symbolic link; going on without it\n"
                           "mfw: MFW_PROGRESS_FD=99x: not a descriptor number; no progress lines\n";
  EXPECT_EQ(run.mfw().err().substr(0, told.size()), told) << run.mfw().err();
  EXPECT_EQ(file_lines(target).size(), 0u);
}

}  // namespace
