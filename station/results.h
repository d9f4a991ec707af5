// What a run's exit code means to the station: a short word for the table, the plain lines and the
// record, and the summary of many runs.
#pragma once

#include <map>
#include <string>

namespace station {

// The word for mfw's exit code: "ok", "platform", "bad-crc", "SIGTERM", ...
std::string result_word(int exit_code);

// How many succeeded and failed, by result.
class Tally {
 public:
  void add(const std::string& result) { ++counts_[result]; }
  int succeeded() const;
  int failed() const;
  const std::map<std::string, int>& by_result() const { return counts_; }
  // "8 runs: 6 succeeded, 2 failed (bad-crc 1, platform 1)"; not_started counts the devices that
  // a stop left unflashed.
  std::string summary(int not_started) const;

 private:
  std::map<std::string, int> counts_;
};

// The station's own exit codes.
constexpr int STATION_ALL_SUCCEEDED = 0;
constexpr int STATION_RUN_FAILED = 1;  // at least one run did not succeed
constexpr int STATION_USAGE = 2;       // a refused option or no device
constexpr int STATION_STOPPED = 3;     // stopped by a signal before every device was flashed
constexpr int STATION_SYSTEM = 71;     // the report file, the watched folder or a process could not be set up

}  // namespace station
