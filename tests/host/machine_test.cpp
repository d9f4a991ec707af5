// The host machine's timer tick, interrupt flag and keyboard, in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host_support.h"
#include "platform/host/host_machine.h"
#include "platform/pc_ports.h"

using host_test::Clock;
using host_test::seconds_since;

namespace {

constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;

std::atomic<int> user_ticks{0};
std::atomic<int> flags_seen_in_handler{-1};

void count_user_tick() { ++user_ticks; }

void count_user_tick_and_look_at_the_flag() {
  const CpuFlags flags = save_flags_interrupts_off();
  restore_flags(flags);
  flags_seen_in_handler = flags;
  ++user_ticks;
}

struct HostMachineTest : ::testing::Test {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::unique_ptr<host::HostMachine> machine;

  void start(int input_fd) {
    host::HostMachine::Options o;
    o.catch_signals = false;
    o.input_fd = input_fd;
    o.output_fd = null_fd;
    o.terminal = "";
    machine = std::make_unique<host::HostMachine>(o);
    user_ticks = 0;
  }
  void TearDown() override {
    machine.reset();
    close(null_fd);
  }
};

TEST_F(HostMachineTest, TicksArriveAt18HzOnAbsoluteDeadlinesAndWaitSleepsBetweenThem) {
  const auto started = Clock::now();
  start(null_fd);
  write_vector(VECTOR_USER_TICK, count_user_tick);

  const auto begin = Clock::now();
  const uint64_t ticks_before = machine->ticks();
  const uint64_t served_before = machine->interrupts_served();
  int returns = 0;
  while (seconds_since(begin) < 1.0) {
    wait_for_interrupt();
    ++returns;
  }
  const double elapsed = seconds_since(begin);
  const double ticks = static_cast<double>(machine->ticks() - ticks_before);

  EXPECT_NEAR(ticks, elapsed * TICKS_PER_SECOND, 2.0);
  EXPECT_NEAR(user_ticks.load(), ticks, 1.0);  // the BIOS timer calls vector 0x1C on each tick
  // Tick k comes at start + k periods: the count never drifts from the clock.
  EXPECT_NEAR(static_cast<double>(machine->ticks()), seconds_since(started) * TICKS_PER_SECOND, 1.5);
  // wait_for_interrupt returns once per interrupt served at most, and not much less often.
  EXPECT_LE(returns, static_cast<int>(machine->interrupts_served() - served_before) + 1);
  EXPECT_GE(returns, 10);
}

TEST_F(HostMachineTest, InterruptsOffHoldsTicksBackAndTheFlagsNest) {
  start(null_fd);
  write_vector(VECTOR_USER_TICK, count_user_tick_and_look_at_the_flag);
  ASSERT_TRUE(host_test::wait_until([] { return user_ticks > 0; }, 1.0));
  EXPECT_EQ(flags_seen_in_handler.load(), 0);  // handlers run with interrupts off

  const CpuFlags outer = save_flags_interrupts_off();
  const CpuFlags inner = save_flags_interrupts_off();
  EXPECT_NE(outer, 0);
  EXPECT_EQ(inner, 0);
  const int held_at = user_ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  restore_flags(inner);  // interrupts stay off: the outer save had them off
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(user_ticks.load(), held_at);

  restore_flags(outer);
  // The ticks held back are delivered once interrupts are on again, none lost.
  EXPECT_TRUE(host_test::wait_until([&] { return user_ticks >= held_at + 4; }, 0.2));
}

// The main line serves the events while it waits; while it is busy elsewhere the event thread
// does. Across the hand-overs each way no tick stops and no key is lost or taken twice.
TEST_F(HostMachineTest, EventsGoOnWhileTheMainLineIsBusyAndKeysSurviveTheHandOvers) {
  host_test::Pipe keys;
  start(keys.read_end);
  write_vector(VECTOR_USER_TICK, count_user_tick);

  const int before_busy = user_ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(330));  // about six ticks, no waiting
  EXPECT_GE(user_ticks - before_busy, 4);

  const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::thread typist([&] {
    for (char c : typed) {
      (void)!write(keys.write_end, &c, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    keys.close_write();
  });
  std::string got;
  for (int i = 0; got.size() < typed.size() + 1 && i < 200; ++i) {
    const uint8_t key = read_key();
    got.push_back(static_cast<char>(key));
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(8));  // busy: hand over
  }
  typist.join();
  EXPECT_EQ(got, typed + "N");  // then the end of input
}

TEST_F(HostMachineTest, EndOfInputComesAfterTheLastKeyAndLeavesTheMachineIdle) {
  host_test::Pipe keys;
  (void)!write(keys.write_end, "yq", 2);
  keys.close_write();
  start(keys.read_end);

  EXPECT_EQ(read_key(), 'y');
  EXPECT_EQ(read_key(), 'q');
  EXPECT_EQ(read_key(), 'N');
  EXPECT_TRUE(machine->input_closed());

  // A closed input is no longer polled: the machine only wakes for the timer tick.
  const double cpu_before = host_test::process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(host_test::process_cpu_seconds() - cpu_before, 0.05);
}

}  // namespace
