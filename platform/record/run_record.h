// The run's record (MFW_REPORT=FILE) and its progress lines (MFW_PROGRESS_FD=N), kept beside the
// program from what the real-time machine tells (run_observer.h): one JSON object on one line per
// run, appended to FILE with a single write at the run's way out, so that many runs (and
// mfw-station's own lines) can share one file. Format "mfw-run", version 1:
//
//   {"format":"mfw-run","version":1,"started":"2026-12-17T17:00:00.123Z","ended":"...",
//    "host":"bench1","mfw":{"version":"1.70","commit":"3f2c1a9e5b7d"},
//    "firmware":{"name":"","crc":"0x1D0F","generated":true},
//    "device":{"given":"/dev/serial/by-id/...","resolved":"/dev/ttyUSB0","line_kind":"usb"},
//    "rate":115200,
//    "identity":[{"stage":"loader","acknowledgement":161,"country":226,"platform":13,
//                 "third_byte":0,"fourth_byte":1,"outcome":14,"accepted":true}, ...],
//    "phases":[{"name":"erase","start":0.702,"duration":12.31}, ...],
//    "bytes":{"loader":5626,"code":321714},"utilisation":0.9951,
//    "exit":{"code":0,"message":"Modem reports successful download!"},
//    "signal":null,"hangup_outlived":false}
//
// Values that the run never learnt are null. Times of phases are seconds since the start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/realtime/run_observer.h"
#include "platform/record/progress_lines.h"

namespace record {

using platform::Nanoseconds;

// What is known of the run before it starts.
struct RunFacts {
  std::string version;
  std::string commit;  // empty: not built from a git checkout (null)
  std::string firmware_name;
  uint16_t firmware_crc = 0;
  bool generated_image = true;
  std::string host;
  std::string device_given;       // MFW_DEVICE; empty: not given (null)
  uint32_t code_bytes = 0;        // the code stream's length, for the percent
  int16_t accepted_outcome = 14;  // the handshake's outcome that accepts the modem
};

class RunRecord final : public realtime::RunObserver {
 public:
  explicit RunRecord(RunFacts facts) : facts_(std::move(facts)) {}
  ~RunRecord() override;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // The record goes to `path` at the way out: empty, or why it will not (it stays off).
  std::string start_report(const std::string& path);
  // Progress lines to descriptor `fd`: empty, or why there will be none.
  std::string start_progress(int fd);
  // Told, once, when the record could not be written at the end.
  void on_failure(std::function<void(const std::string& reason)> report) { report_ = std::move(report); }

  // The record as it stands, on one line without its line end.
  std::string json() const;
  const ProgressLines& progress() const { return progress_; }

  // realtime::RunObserver
  void started(Nanoseconds at) override;
  void line_opened(const std::string& path, const char* line_kind) override;
  void rate(uint32_t bits_per_second) override;
  void phase(Nanoseconds at, const char* name) override;
  void identity(const ModemIdentity& identity) override;
  void sent(Nanoseconds at, size_t count) override;
  void received(Nanoseconds at, const uint8_t* bytes, size_t count) override;
  void hangup_outlived() override { hangup_outlived_ = true; }
  void ended(Nanoseconds at, int exit_code, const std::string& message, const std::string& signal) override;

 private:
  enum class Stage : uint8_t { other, loader, code };
  struct Phase {
    std::string name;
    Nanoseconds start;
  };
  // The code transfer as it went over the line: the first and the last write, what they carried,
  // and the time the modem held the line with its XOFF meanwhile.
  struct CodeLine {
    Nanoseconds first = 0, last = 0;
    uint64_t first_count = 0;
    Nanoseconds held = 0;
    Nanoseconds held_since = platform::NEVER;
  };

  double seconds(Nanoseconds at) const;
  void write_report();

  RunFacts facts_;
  ProgressLines progress_;
  int report_fd_ = -1;
  std::function<void(const std::string&)> report_;

  Nanoseconds start_ = 0;
  std::string started_utc_, ended_utc_;
  std::string resolved_, line_kind_;
  uint32_t rate_ = 0;       // the first rate the line was given: the user's
  uint32_t line_rate_ = 0;  // the rate now
  uint32_t code_rate_ = 0;  // the rate of the code transfer
  std::vector<ModemIdentity> identities_;
  std::vector<Phase> phases_;
  Nanoseconds ended_at_ = 0;
  Stage stage_ = Stage::other;
  bool loader_seen_ = false, code_seen_ = false;
  uint64_t loader_bytes_ = 0, code_bytes_ = 0;
  int percent_ = -1;
  CodeLine code_line_;
  bool ended_ = false;
  int exit_code_ = 0;
  std::string message_, signal_;
  bool hangup_outlived_ = false;
};

}  // namespace record
