// How much faster than real time a whole download runs on the simulated machine.
//
//   build/bench/bench_sim_speed [RUNS]
//
// Runs mfw_main, quiet, against the simulated modem with its default delays, RUNS times (default
// 5) at 115200 and at the default 57600 bit/s, and prints the virtual seconds of one download,
// the wall seconds it took (best and median) and their ratio. Target: at least 200 times real time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control/main_sequence.h"
#include "modem/sim_modem.h"
#include "platform/sim/sim_machine.h"

namespace {

struct Result {
  int exit_code;
  double virtual_seconds;
  double wall_seconds;
};

Result one_download(const char* rate) {
  program_reset();
  sim::SimMachine::Options options;
  options.folder = "/nonexistent";  // no orv.cfg: the download alone
  sim::SimMachine machine(options);
  modem::SimModem modem(machine);
  const char* argv[] = {"mfw", "/q", rate};
  const auto start = std::chrono::steady_clock::now();
  const int exit_code = machine.run([&] { return mfw_main(3, argv); });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {exit_code, static_cast<double>(machine.now()) / 1e9, wall};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int status = 0;
  for (const char* rate : {"/b=115200", "/b=57600"}) {
    std::vector<double> walls;
    double virtual_seconds = 0;
    for (int i = 0; i < runs; ++i) {
      const Result r = one_download(rate);
      if (r.exit_code != 0) {
        std::printf("%s: download failed with exit code %d\n", rate, r.exit_code);
        status = 1;
      }
      virtual_seconds = r.virtual_seconds;
      walls.push_back(r.wall_seconds);
    }
    std::sort(walls.begin(), walls.end());
    const double best = walls.front(), median = walls[walls.size() / 2];
    std::printf("%-10s one download: %.2f virtual s in %.1f ms wall (best of %d; median %.1f ms)\n", rate,
                virtual_seconds, best * 1e3, runs, median * 1e3);
    std::printf("           %.0f x real time (median %.0f x)\n", virtual_seconds / best,
                virtual_seconds / median);
  }
  program_reset();
  return status;
}
