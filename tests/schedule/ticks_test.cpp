// The timetable of the timer ticks: when a turn counts as overdue; and the keys' pace.
#include <gtest/gtest.h>

#include "platform/pc_ports.h"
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

// Keys typed at once reach the controller one at a time: the next 1 ms after the program read the
// one before, not as soon as the controller is free.
TEST(KeyFeed, TheNextKeyComesAMillisecondAfterTheRead) {
  constexpr schedule::Nanoseconds READ_AT = 7000;
  constexpr schedule::Nanoseconds ONE_MS = 1000000;
  pc::Pc pc;
  pc.interrupt_flag = false;  // the controller keeps each key until the test reads it
  schedule::KeyFeed keys;
  const uint8_t typed[] = {'a', 'b'};
  keys.add(typed, sizeof typed);
  EXPECT_TRUE(keys.feed(pc, 0));
  EXPECT_EQ(keys.next(pc), schedule::NEVER);  // the controller holds 'a'
  EXPECT_EQ(pc.kbc.read(KBC_DATA), 'a');
  keys.controller_read(READ_AT);
  EXPECT_EQ(keys.next(pc), READ_AT + ONE_MS);
  EXPECT_FALSE(keys.feed(pc, READ_AT + ONE_MS - 1));
  EXPECT_TRUE(keys.feed(pc, READ_AT + ONE_MS));
  EXPECT_EQ(pc.kbc.read(KBC_DATA), 'b');
  EXPECT_TRUE(keys.empty());
}

}  // namespace
