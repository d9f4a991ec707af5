// The one entry point every fuzz target defines. Built with libFuzzer (MFW_FUZZ) it is driven by the
// fuzzer; otherwise replay_main.cpp feeds it each file of the target's corpus, so the regression cases
// run in every build. A target reports a fault by aborting (check()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// An invariant of the code under test; a broken one is a finding like a sanitizer report.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
