// Time on every machine: nanoseconds on the machine's own clock (virtual or monotonic).
#pragma once

#include <cstdint>

namespace platform {

using Nanoseconds = uint64_t;
constexpr Nanoseconds NEVER = ~Nanoseconds{0};  // a deadline that does not come
constexpr Nanoseconds NS_PER_SECOND = 1000000000ull;

}  // namespace platform
