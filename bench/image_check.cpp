// The image check's speed: image_crc over the carried code stream, which the program runs once per
// start, before anything else. Google Benchmark times it, with repetitions and their statistics:
//
//   build/bench/bench_image_check [--benchmark_repetitions=5] [--benchmark_min_time=2]
//
// The time per iteration is the time per check, as the figures before it were (one check, after a
// warm-up, averaged over about 2 s); bytes_per_second is the stream's bytes over that time.
#include <benchmark/benchmark.h>

#include "image/firmware_image.h"
#include "image/image_crc.h"

namespace {

void image_check(benchmark::State& state) {
  size_t bytes = 0;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) bytes += firmware_image->code.length[b];
  uint16_t crc = 0;
  for (auto _ : state) {
    crc = image_crc();
    benchmark::DoNotOptimize(crc);
  }
  if (crc != CARRIED_IMAGE_CRC) state.SkipWithError("the check's result is not the expected CRC");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(image_check)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
