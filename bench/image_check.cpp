// The image check's speed: image_crc over the carried code stream, many times over.
//
//   build/bench/bench_image_check [SECONDS]
//
// Runs image_crc for about SECONDS (default 2) of wall time after a warm-up and prints the time
// per check and per byte. The program runs it once per start, before anything else.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "image/firmware_image.h"
#include "image/image_crc.h"

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 2.0;
  size_t bytes = 0;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) bytes += firmware_image->code.length[b];

  using Clock = std::chrono::steady_clock;
  volatile uint16_t sink = 0;
  for (int i = 0; i < 3; ++i) sink = image_crc();  // warm-up: caches and branch predictors

  long runs = 0;
  const auto start = Clock::now();
  double seconds = 0;
  do {
    for (int i = 0; i < 10; ++i) sink = image_crc();
    runs += 10;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < budget);

  const double per_check = seconds / static_cast<double>(runs);
  std::printf("image_crc over %zu bytes: %ld checks in %.2f s\n", bytes, runs, seconds);
  std::printf("  %.3f ms per check, %.3f ns per byte, %.0f MB/s\n", per_check * 1e3,
              per_check * 1e9 / static_cast<double>(bytes), static_cast<double>(bytes) / per_check / 1e6);
  std::printf("  result 0x%04X, expected 0x%04X\n", static_cast<unsigned>(sink),
              static_cast<unsigned>(CARRIED_IMAGE_CRC));
  return sink == CARRIED_IMAGE_CRC ? 0 : 1;
}
