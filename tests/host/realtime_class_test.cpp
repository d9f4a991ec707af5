// The two settings behind the run's real-time class: MFW_REALTIME, and the RLIMIT_RTPRIO that lets
// a user without CAP_SYS_NICE take it. (build/mfw's class during a run: tests/e2e_control.)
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

TEST(RealtimeClassSettings, OnlyZeroTurnsItOff) {
  const struct {
    const char* setting;
    bool wanted;
  } cases[] = {{nullptr, true}, {"0", false}, {"1", true}, {"", true}, {"00", true}, {"no", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(host::realtime_wanted(c.setting), c.wanted) << (c.setting ? c.setting : "unset");
  }
}

}  // namespace
