// The limit behind the run's real-time class: the RLIMIT_RTPRIO that lets a user without
// CAP_SYS_NICE take it. (MFW_REALTIME: tests/realtime; build/mfw's class during a run:
// tests/e2e_control.)
#include "platform/linux/realtime_class.h"

#include <gtest/gtest.h>

namespace {

TEST(RealtimeClassSettings, TheLimitAllowsUpToItsOwnValue) {
  constexpr int LOWEST = 1;  // SCHED_RR's lowest priority, which the run asks for
  const struct {
    rlim_t limit;
    bool allowed;
  } cases[] = {{0, false}, {1, true}, {2, true}, {99, true}, {RLIM_INFINITY, true}};
  for (const auto& c : cases)
    EXPECT_EQ(host::rtprio_allows(c.limit, LOWEST), c.allowed) << "limit " << c.limit;
  EXPECT_FALSE(host::rtprio_allows(1, 2));
}

}  // namespace
