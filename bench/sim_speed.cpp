// How much faster than real time a whole download runs on the simulated machine. Google Benchmark
// runs mfw_main, quiet, against the simulated modem with its default delays, at 115200 and at the
// default 57600 bit/s, with repetitions and their statistics:
//
//   build/bench/bench_sim_speed [--benchmark_repetitions=5]
//
// The time per iteration is the wall time of one download (as the figures before it were); the
// counter x_real_time is the download's virtual seconds over that wall time. Target: at least 200.
#include <benchmark/benchmark.h>

#include "control/main_sequence.h"
#include "modem/sim_modem.h"
#include "platform/sim/sim_machine.h"

namespace {

const char* const RATES[] = {"/b=115200", "/b=57600"};

void sim_download(benchmark::State& state) {
  const char* rate = RATES[state.range(0)];
  double virtual_seconds = 0;
  for (auto _ : state) {
    program_reset();
    sim::SimMachine::Options options;
    options.folder = "/nonexistent";  // no orv.cfg: the download alone
    sim::SimMachine machine(options);
    modem::SimModem modem(machine);
    const char* argv[] = {"mfw", "/q", rate};
    if (machine.run([&] { return mfw_main(3, argv); }) != 0) {
      state.SkipWithError("the download failed");
      break;
    }
    virtual_seconds += static_cast<double>(machine.now()) / 1e9;
  }
  program_reset();
  state.SetLabel(rate);
  state.counters["virtual_s"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kAvgIterations);
  state.counters["x_real_time"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}

BENCHMARK(sim_download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
