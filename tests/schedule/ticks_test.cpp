// The timetable of the timer ticks: when a turn counts as overdue.
#include <gtest/gtest.h>

#include "platform/schedule/schedule.h"

namespace {

// Overdue means more than one tick due at once: with tick 1 not yet raised, from tick 2's time on
// and not a nanosecond before.
TEST(Ticks, OverdueFromTheSecondTickDueOn) {
  constexpr schedule::Nanoseconds START = 5000;
  schedule::Ticks ticks;
  ticks.start(START);
  const struct {
    schedule::Nanoseconds now;
    bool overdue;
  } cases[] = {
      {START + pc::tick_time(1), false},      // one tick due
      {START + pc::tick_time(2) - 1, false},  // still one
      {START + pc::tick_time(2), true},       // two
      {START + pc::tick_time(3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ticks.overdue(c.now), c.overdue) << c.now - START << " ns in";

  // After a stop, the timetable starts again from the resume: one tick due a tick later, not two.
  const schedule::Nanoseconds resumed = START + pc::tick_time(200);
  ticks.resume(resumed);
  EXPECT_FALSE(ticks.overdue(resumed + pc::tick_time(2) - 1));
  EXPECT_TRUE(ticks.overdue(resumed + pc::tick_time(2)));
}

}  // namespace
