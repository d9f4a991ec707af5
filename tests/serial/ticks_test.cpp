/*
 * Checks the tick side of the serial link on the simulated PC: the pace, delay and timeout
 * countdowns that tick only while the link is open, the chaining to whatever handler was on the
 * user tick vector before, the keyboard lock that swallows keys, and break_handler emptying the
 * key buffer. Each body runs as a program step through LinkFixture, so run_ticks advances the
 * machine's clock and serves its interrupts while the body is still executing. Checks made inside
 * the body therefore see the countdowns as the handlers left them after each tick.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link_fixture.h"
#include "platform/pc_ports.h"

namespace {

// Stands in for the handler that was on vector 0x1C before the link opened.
struct PreviousTick {
  // The members are static so that handler can be stored in a vector slot as a plain function;
  // Countdowns::SetUp clears them because they outlive each test.
  static inline int calls = 0;
  static inline std::vector<uint16_t> pace_seen;
  static void handler() {
    ++calls;
    // Recording pace_ticks here shows the order of work: with pace 3, the first call already sees
    // 2, so the serial tick handler decrements before it chains.
    pace_seen.push_back(pace_ticks);
  }
  static void reset() {
    calls = 0;
    pace_seen.clear();
  }
};

struct Countdowns : LinkFixture {
  void SetUp() override {
    LinkFixture::SetUp();
    PreviousTick::reset();
  }
};

TEST_F(Countdowns, EachReachesZeroOnItsOwnLastTickAndStaysThere) {
  program([&] {
    serial_open();
    pace_ticks = 12;
    delay_ticks = 3;
    timeout_ticks = 0;
    run_ticks(2);
    EXPECT_EQ(pace_ticks, 10);
    EXPECT_EQ(delay_ticks, 1);
    run_ticks(9);
    // Traced: pace started at 12, and 2 + 9 ticks leave 1. Delay started at 3 and reached 0 on
    // tick 3, and it has stayed there since.
    EXPECT_EQ(pace_ticks, 1);  // not yet after the 11th tick
    EXPECT_EQ(delay_ticks, 0);
    EXPECT_EQ(timeout_ticks, 0);
    run_ticks(1);
    EXPECT_EQ(pace_ticks, 0);  // after the 12th
    run_ticks(100);            // 0 never wraps to 65535
    EXPECT_EQ(pace_ticks, 0);
    EXPECT_EQ(delay_ticks, 0);
    EXPECT_EQ(timeout_ticks, 0);
  });
}

TEST_F(Countdowns, StandStillWhileTheLinkIsClosed) {
  program([&] {
    timeout_ticks = 5;
    // Before serial_open the serial tick handler is not on the vector, so 20 ticks leave the
    // timeout at 5.
    run_ticks(20);
    EXPECT_EQ(timeout_ticks, 5);
    serial_open();
    run_ticks(2);
    EXPECT_EQ(timeout_ticks, 3);
    serial_close();
    run_ticks(20);
    EXPECT_EQ(timeout_ticks, 3);
  });
}

TEST_F(Countdowns, CallThePreviousTickHandlerOncePerTickAfterTheDecrements) {
  m().pc().vectors[VECTOR_USER_TICK].store(PreviousTick::handler);
  program([&] {
    serial_open();
    pace_ticks = 3;
    run_ticks(5);
    serial_close();
    run_ticks(2);  // back on the previous handler directly
  });
  // Five calls come through the serial tick handler while the link is open and two come directly
  // after the close, giving 7. Pace reads 2, 1, 0 and then stays at 0.
  EXPECT_EQ(PreviousTick::calls, 7);
  EXPECT_EQ(PreviousTick::pace_seen, (std::vector<uint16_t>{2, 1, 0, 0, 0, 0, 0}));
}

using KeyboardLock = LinkFixture;

TEST_F(KeyboardLock, KeysPressedUnderTheLockAreNeverDelivered) {
  const InterruptVector bios_keyboard = m().pc().vectors[VECTOR_KEYBOARD].load();
  program([&] {
    keyboard_lock_install();
    EXPECT_EQ(m().pc().vectors[VECTOR_KEYBOARD].load(), keyboard_lock);
    EXPECT_TRUE(m().interrupt_flag());  // restored as found
    // These keys arrive while keyboard_lock holds the vector, and the later checks show that none
    // of them ever reaches the key buffer.
    m().type_keys("abc");
    run_ticks(5);
    EXPECT_FALSE(key_available());
    keyboard_lock_restore();
    EXPECT_EQ(m().pc().vectors[VECTOR_KEYBOARD].load(), bios_keyboard);
    run_ticks(5);
    EXPECT_FALSE(key_available());  // not even after the restore

    m().type_keys("z");  // the controller and the interrupt line still work
    run_ticks(5);
    ASSERT_TRUE(key_available());
    EXPECT_EQ(read_key(), 'z');
  });
}

TEST_F(KeyboardLock, InstallAndRestoreKeepInterruptsOffWhenCalledSo) {
  program([&] {
    interrupts_off();
    keyboard_lock_install();
    EXPECT_FALSE(m().interrupt_flag());
    keyboard_lock_restore();
    EXPECT_FALSE(m().interrupt_flag());
    interrupts_on();
  });
}

using BreakHandler = LinkFixture;

TEST_F(BreakHandler, DrainsPendingKeysAndResumes) {
  program([&] {
    // break_handler answers 1 both with an empty buffer and with keys pending, and in the second
    // case it leaves no key behind.
    EXPECT_EQ(break_handler(), 1);  // nothing pending
    m().type_keys("xyz");
    run_ticks(5);
    ASSERT_TRUE(key_available());
    EXPECT_EQ(break_handler(), 1);
    EXPECT_FALSE(key_available());
  });
}

}  // namespace
