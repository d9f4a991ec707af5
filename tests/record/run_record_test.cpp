// The run's record and progress lines as a run's events make them, in virtual time: each field of
// the record, the code transfer's utilisation with the modem's holds taken out, and the lines a
// program following the run reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/record/run_record.h"

namespace {

using nlohmann::json;
using platform::Nanoseconds;

constexpr Nanoseconds MS = 1000000;
constexpr Nanoseconds START = 1000 * MS;  // the machine's clock at the run's start
// At 100000 bit/s a character (8N1) takes 0.1 ms.
constexpr uint32_t RATE = 100000;
constexpr uint32_t CODE_BYTES = 1000;

record::RunFacts facts() {
  record::RunFacts f;
  f.version = "1.70";
  f.commit = "3f2c1a9e5b7d";
  f.firmware_name = "acme-x2";
  f.firmware_crc = 0x1D0F;
  f.generated_image = false;
  f.host = "bench1";
  f.device_given = "/dev/serial/by-id/usb-x";
  f.code_bytes = CODE_BYTES;
  return f;
}

ModemIdentity identity(uint8_t stage, uint8_t platform, int16_t outcome, uint8_t count = 4) {
  return ModemIdentity{stage, 0xA1, count, {0xE2, platform, 0, 1}, outcome};
}

// A pipe the test reads the progress lines from.
struct Pipe {
  Pipe() {
    if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  std::vector<std::string> lines() const {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(fd[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int fd[2];
};

// The handshakes, the loader (100 bytes, 2 of them leaving during the verdict) and the code up to
// `code_writes` writes of 10 bytes, one a millisecond, except that the 51st comes 9 ms late and
// the modem holds the line for 50 ms after the 71st and for 30 ms after the 86th.
void run_until_code(record::RunRecord& r, int code_writes) {
  r.started(START);
  r.line_opened("/nonexistent/mfw-record-device", "usb");
  r.rate(RATE);
  r.phase(START + 500 * MS, "handshake for the loader");
  r.rate(19200);
  r.rate(9600);
  r.rate(RATE);
  r.identity(identity(2, 13, 14));
  r.phase(START + 600 * MS, "erase");
  r.phase(START + 1000 * MS, "loader");
  for (int i = 0; i < 10; ++i) r.sent(START + 1000 * MS + i * MS, i == 9 ? 8 : 10);
  r.phase(START + 1200 * MS, "verdict on the loader");
  r.sent(START + 1201 * MS, 2);
  r.phase(START + 1300 * MS, "modem reset");
  r.phase(START + 2000 * MS, "handshake for the code");
  r.identity(identity(4, 13, 14));
  r.phase(START + 2100 * MS, "erase");
  r.phase(START + 3000 * MS, "code");
  Nanoseconds at = START + 3000 * MS;
  const uint8_t xoff = 0x13, xon = 0x11, other = 0x41;
  for (int i = 0; i < code_writes; ++i) {
    at += i == 50 ? 10 * MS : MS;
    r.sent(at, 10);
    if (i == 70 || i == 85) {
      r.received(at, &xoff, 1);
      r.received(at + 20 * MS, &other, 1);
      at += i == 70 ? 50 * MS : 30 * MS;
      r.received(at, &xon, 1);
    }
  }
}

json parsed(const record::RunRecord& r) {
  const std::string line = r.json();
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
  return json::parse(line);
}

TEST(RunRecord, AGoodRunHoldsEveryFieldAndTheProgressLinesFollowIt) {
  Pipe progress;
  record::RunRecord r(facts());
  ASSERT_EQ(r.start_progress(progress.fd[1]), "");
  run_until_code(r, 100);
  r.phase(START + 3200 * MS, "verdict on the code");
  r.ended(START + 3300 * MS, 0, "Modem reports successful download!", "");

  const json j = parsed(r);
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(j["started"].get<std::string>(), utc)) << j["started"];
  EXPECT_TRUE(std::regex_match(j["ended"].get<std::string>(), utc)) << j["ended"];
  json expected = json::parse(R"({
    "format": "mfw-run", "version": 1, "host": "bench1",
    "mfw": {"version": "1.70", "commit": "3f2c1a9e5b7d"},
    "firmware": {"name": "acme-x2", "crc": "0x1D0F", "generated": false},
    "device": {"given": "/dev/serial/by-id/usb-x", "resolved": "/nonexistent/mfw-record-device",
               "line_kind": "usb"},
    "rate": 100000,
    "identity": [
      {"stage": "loader", "acknowledgement": 161, "country": 226, "platform": 13, "third_byte": 0,
       "fourth_byte": 1, "outcome": 14, "accepted": true},
      {"stage": "code", "acknowledgement": 161, "country": 226, "platform": 13, "third_byte": 0,
       "fourth_byte": 1, "outcome": 14, "accepted": true}],
    "phases": [
      {"name": "handshake for the loader", "start": 0.5, "duration": 0.1},
      {"name": "erase", "start": 0.6, "duration": 0.4},
      {"name": "loader", "start": 1.0, "duration": 0.2},
      {"name": "verdict on the loader", "start": 1.2, "duration": 0.1},
      {"name": "modem reset", "start": 1.3, "duration": 0.7},
      {"name": "handshake for the code", "start": 2.0, "duration": 0.1},
      {"name": "erase", "start": 2.1, "duration": 0.9},
      {"name": "code", "start": 3.0, "duration": 0.2},
      {"name": "verdict on the code", "start": 3.2, "duration": 0.1}],
    "bytes": {"loader": 100, "code": 1000},
    "utilisation": 0.9167,
    "exit": {"code": 0, "message": "Modem reports successful download!"},
    "signal": null, "hangup_outlived": false})");
  json without_times = j;
  without_times.erase("started");
  without_times.erase("ended");
  // 990 characters after the first write, 0.1 ms each, over 99 ms of writes, 9 ms late once, and
  // the two holds of 50 and 30 ms taken out: 99 / 108.
  EXPECT_EQ(without_times, expected) << j.dump(2);
  // The keys in the order of the format's description.
  std::vector<std::string> keys;
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(r.json());
  for (auto it = in_order.begin(); it != in_order.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "started", "ended", "host", "mfw",
                                            "firmware", "device", "rate", "identity", "phases", "bytes",
                                            "utilisation", "exit", "signal", "hangup_outlived"}));

  std::vector<std::string> lines = {"phase handshake for the loader",
                                    "phase erase",
                                    "phase loader",
                                    "phase verdict on the loader",
                                    "phase modem reset",
                                    "phase handshake for the code",
                                    "phase erase",
                                    "phase code"};
  for (int p = 1; p <= 100; ++p) lines.push_back("percent " + std::to_string(p));
  lines.push_back("phase verdict on the code");
  lines.push_back("end 0");
  EXPECT_EQ(progress.lines(), lines);
}

// Writes smaller than a percent of the code: each percent is told once, as it is reached.
TEST(RunRecord, EachPercentIsToldOnce) {
  Pipe progress;
  record::RunRecord r(facts());
  ASSERT_EQ(r.start_progress(progress.fd[1]), "");
  r.started(START);
  r.phase(START, "code");
  for (int i = 0; i < 25; ++i) r.sent(START + i * MS, 1);  // 25 of 1000 bytes
  EXPECT_EQ(progress.lines(),
            (std::vector<std::string>{"phase code", "percent 0", "percent 1", "percent 2"}));
}

// Ended by a signal in the middle of the code, after a hang-up that the run outlived: what was
// sent so far, and the signal; the record is written once, whatever comes after.
TEST(RunRecord, ARunEndedBySigtermSaysSoWithWhatWasSent) {
  record::RunRecord r(facts());
  run_until_code(r, 40);
  r.hangup_outlived();
  r.ended(START + 3100 * MS, 143, "ended by SIGTERM", "SIGTERM");
  r.ended(START + 3200 * MS, 0, "late", "");
  const json j = parsed(r);
  EXPECT_EQ(j["exit"], json::parse(R"({"code": 143, "message": "ended by SIGTERM"})"));
  EXPECT_EQ(j["signal"], "SIGTERM");
  EXPECT_EQ(j["hangup_outlived"], true);
  EXPECT_EQ(j["bytes"], json::parse(R"({"loader": 100, "code": 400})"));
  EXPECT_EQ(j["utilisation"], 1.0);  // 39 writes a character time apart
  EXPECT_EQ(j["phases"].back(), json::parse(R"({"name": "code", "start": 3.0, "duration": 0.1})"));
}

// What the run never learnt is null: a refused modem sends no image, a modem that fell silent
// gives no identity bytes, and a run that never opened its device has no rate or device.
TEST(RunRecord, WhatTheRunNeverLearntIsNull) {
  record::RunFacts f = facts();
  f.commit = "";
  f.device_given = "";
  {
    record::RunRecord r(f);
    r.started(START);
    r.line_opened("/nonexistent/mfw-record-device", "pty");
    r.rate(RATE);
    r.phase(START + 500 * MS, "handshake for the loader");
    r.identity(identity(2, 99, 16));
    r.ended(START + 700 * MS, 16, "ERROR(16) Modem platform not compatible with MFW", "");
    const json j = parsed(r);
    EXPECT_EQ(j["mfw"]["commit"], nullptr);
    EXPECT_EQ(j["device"]["given"], nullptr);
    EXPECT_EQ(j["identity"], json::parse(R"([{"stage": "loader", "acknowledgement": 161, "country": 226,
        "platform": 99, "third_byte": 0, "fourth_byte": 1, "outcome": 16, "accepted": false}])"));
    EXPECT_EQ(j["bytes"], json::parse(R"({"loader": null, "code": null})"));
    EXPECT_EQ(j["utilisation"], nullptr);
    EXPECT_EQ(j["phases"], json::parse(R"([{"name": "handshake for the loader", "start": 0.5,
                                             "duration": 0.2}])"));
  }
  {
    record::RunRecord r(f);
    r.started(START);
    r.identity(ModemIdentity{2, 0xA2, 1, {5, 0, 0, 0}, 16});
    r.identity(ModemIdentity{2, 0, 0, {0, 0, 0, 0}, 15});
    r.ended(START + 10 * MS, 15, "ERROR(15) Handshake failed", "");
    const json j = parsed(r);
    EXPECT_EQ(j["device"], json::parse(R"({"given": null, "resolved": null, "line_kind": null})"));
    EXPECT_EQ(j["rate"], nullptr);
    EXPECT_EQ(j["identity"], json::parse(R"([
        {"stage": "loader", "acknowledgement": 162, "country": 5, "platform": null, "third_byte": null,
         "fourth_byte": null, "outcome": 16, "accepted": false},
        {"stage": "loader", "acknowledgement": null, "country": null, "platform": null,
         "third_byte": null, "fourth_byte": null, "outcome": 15, "accepted": false}])"));
  }
}

// Names from the environment may hold any bytes: the record stays one line of valid JSON.
TEST(RunRecord, ANameThatIsNotUtf8StaysValidJsonOnOneLine) {
  record::RunFacts f = facts();
  f.device_given = "/dev/\xff\n\"x";
  record::RunRecord r(f);
  r.started(START);
  r.ended(START, 15, "ERROR(15) Handshake failed", "");
  const json j = parsed(r);
  EXPECT_EQ(j["device"]["given"], "/dev/\xEF\xBF\xBD\n\"x");
}

}  // namespace
