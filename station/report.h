// The record file that the station shares with its mfw runs: opened as mfw opens it (appending, a
// regular file only, no link followed, 0600), each line one JSON object written with one write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace station {

class Report {
 public:
  Report() = default;
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Opens `path`; on failure, false with `problem` saying why.
  bool open(const std::string& path, std::string& problem);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }  // absolute, for the runs' MFW_REPORT

  // Adds "format", "version", "event" and "time" to `fields` and appends the line. A failed write is
  // told once on standard error; the station goes on.
  void write(const char* event, nlohmann::ordered_json fields);

 private:
  int fd_ = -1;
  std::string path_;
  bool failed_ = false;
};

// Now in UTC, ISO 8601 with milliseconds: "2026-12-17T17:00:00.123Z".
std::string utc_now();

}  // namespace station
