// The station's one loop: starts the runs (at most `jobs` at once), follows their progress and
// output, watches the folder, takes the signals, draws the table or writes the plain lines, and
// records each result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/run.h"

namespace station {

struct Settings {
  RunSetup run;                      // mfw and rate; the report is added once opened
  std::string report;                // "" or the record file as given
  int jobs = 0;                      // 0: every device at once
  std::vector<std::string> devices;  // the list, without --watch
  std::optional<std::string> watch;  // the folder, with --watch
};

// Runs the station to its end; the station's exit code.
int run_station(const Settings& settings);

}  // namespace station
