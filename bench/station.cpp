// A bench of 32 modems through build/mfw-station at 115200 bit/s, in real time.
//
//   build/bench/bench_station [--devices N] [--jobs J]
//
// Starts N (default 32) build/modemsim on pseudo-terminals of their own (erase 0.3 s, short delays),
// runs `mfw-station --rate 115200 --jobs J --report FILE` on all of them (J default N: all at once)
// and prints, from the report: each run's code-transfer utilisation (mfw's "utilisation": the code
// stream's line time over the transfer's seconds, the modem's own holds left out) and the lowest;
// and the station's own CPU time (its getrusage, in its summary line) over its wall time. Every run
// must succeed and every modem's flash hold the firmware.
// Targets: lowest utilisation at least 0.995, the station's CPU at most 1 % of one core.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

int run(int devices, int jobs) {
  test_support::TempFolder folder("mfw-bench-station");
  const std::string report = (folder.path() / "bench.jsonl").string();
  std::vector<std::unique_ptr<test_support::Child>> modems;
  std::vector<std::string> arguments = {STATION_PROGRAM, "--mfw",  MFW_PROGRAM,          "--rate",
                                        "115200",        "--jobs", std::to_string(jobs), "--report",
                                        report};
  for (int i = 0; i < devices; ++i) {
    test_support::ChildOptions modem;
    modem.argv = {MODEMSIM_PROGRAM, "--erase", "0.3",     "--crc", "0.1",
                  "--restart",      "0.1",     "--reset", "0.5",   "--check"};
    modems.push_back(std::make_unique<test_support::Child>(modem));
    const std::optional<std::string> pty = modems.back()->read_line(10s);
    if (!pty) {
      std::fprintf(stderr, "bench_station: modemsim named no device\n");
      return 1;
    }
    arguments.push_back(*pty);
  }
  test_support::ChildOptions options;
  options.argv = arguments;
  options.environment = {"LC_ALL=C"};
  test_support::Child station(options);
  if (!station.wait(600s)) {
    std::fprintf(stderr, "bench_station: the station did not end in time\n");
    return 1;
  }
  bool ok = station.exit_code() == 0;
  for (auto& modem : modems) {
    modem->signal(SIGTERM);
    ok = modem->wait(30s) && modem->exit_code() == 0 && ok;
  }

  std::vector<double> utilisation;
  double cpu = -1, wall = -1;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record.value("format", "") == "mfw-run" && record["utilisation"].is_number()) {
      utilisation.push_back(record["utilisation"].get<double>());
    }
    if (record.value("format", "") == "mfw-station" && record["event"] == "summary") {
      cpu = record["cpu_seconds"].get<double>();
      wall = record["wall_seconds"].get<double>();
    }
  }
  std::sort(utilisation.begin(), utilisation.end());
  std::printf("%d devices, %d at once: station exit %d, %zu utilisations recorded\n", devices, jobs,
              station.exit_code(), utilisation.size());
  for (size_t i = 0; i < utilisation.size(); ++i) std::printf("%s%.4f", i % 8 ? " " : "\n  ", utilisation[i]);
  std::printf("\n");
  if (!utilisation.empty()) {
    std::printf("lowest utilisation %.4f, median %.4f (target: lowest at least 0.995)\n", utilisation.front(),
                utilisation[utilisation.size() / 2]);
  }
  if (wall > 0) {
    std::printf("station CPU %.3f s in %.1f s: %.3f %% of one core (target: at most 1 %%)\n", cpu, wall,
                100 * cpu / wall);
  }
  if (!ok) std::printf("NOT every run succeeded:\n%s\n", station.out().c_str());
  return ok && static_cast<int>(utilisation.size()) == devices ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 32, jobs = 0;
  const option options[] = {{"devices", required_argument, nullptr, 'd'},
                            {"jobs", required_argument, nullptr, 'j'},
                            {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    if (c == 'd')
      devices = std::max(1, std::atoi(optarg));
    else if (c == 'j')
      jobs = std::max(1, std::atoi(optarg));
    else
      return 2;
  }
  return run(devices, jobs > 0 ? jobs : devices);
}
