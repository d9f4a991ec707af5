// The host machine's timer tick, interrupt flag and keyboard, in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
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

// A handler comes between two steps of program code only where the main line waits, as on the PC.
// One that ran meanwhile could find the transmit queue empty and clear tx_busy just as the main
// line queued a byte and saw the transmitter still busy: the byte would never be sent.
TEST_F(HostMachineTest, HandlersRunOnlyWhereTheMainLineWaits) {
  start(null_fd);
  write_vector(VECTOR_USER_TICK, count_user_tick);
  const int before = user_ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // program code, no waiting
  EXPECT_EQ(user_ticks.load(), before);
  wait_for_interrupt();
  EXPECT_GE(user_ticks - before, 3);  // the ticks held back come at the wait, none lost
}

// Standard output on a pipe whose reader stalls, then takes everything.
struct StalledReader {
  host_test::Pipe pipe;
  std::string got;
  std::thread reader;
  std::atomic<bool> done{false};

  // Fills the pipe; the reader starts taking it after the given time.
  void stall_for(int milliseconds) {
    const int flags = fcntl(pipe.write_end, F_GETFL);
    fcntl(pipe.write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '.');
    while (write(pipe.write_end, block.data(), block.size()) > 0) {
    }
    fcntl(pipe.write_end, F_SETFL, flags);
    got.clear();
    reader = std::thread([this, milliseconds] {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      const auto begin = Clock::now();
      while (seconds_since(begin) < 5.0) {
        got += pipe.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!got.empty() && got.back() == '$') break;
      }
      done = true;
    });
  }
  // What came after the filling, once the writer's '$' has arrived; the main line waits meanwhile,
  // so the turns push what is still queued.
  std::string after_stall() {
    host_test::wait_until([this] { return done.load(); }, 6.0);
    reader.join();
    return got.substr(got.find_first_not_of('.'));
  }
};

// The main line never blocks in output: what the pipe does not take is queued, and only once the
// queue backs up does the main line wait, serving the events meanwhile (the ticks, the keys). The
// output arrives whole and in order.
TEST_F(HostMachineTest, WhileOutputBacksUpTheMainLineWaitsServingTheEvents) {
  host_test::Pipe keys;
  StalledReader screen;
  host::HostMachine::Options o;
  o.catch_signals = false;
  o.input_fd = keys.read_end;
  o.output_fd = screen.pipe.write_end;
  o.terminal = "";
  machine = std::make_unique<host::HostMachine>(o);
  user_ticks = 0;
  write_vector(VECTOR_USER_TICK, count_user_tick);

  screen.stall_for(330);  // about six ticks
  const auto begin = Clock::now();
  write_character_direct('!');  // a byte the pipe cannot take does not hold the main line
  EXPECT_LT(seconds_since(begin), 0.1);
  EXPECT_EQ(user_ticks.load(), 0);

  const std::string typed = "abcdefghij";
  (void)!write(keys.write_end, typed.data(), typed.size());
  keys.close_write();
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + " of what the program writes\n";
  for (size_t at = 0; at < lines.size(); at += 64) print_line(lines.substr(at, 64).c_str());
  write_character_direct('$');
  EXPECT_GE(user_ticks.load(), 4) << "no events served while the output was backed up";

  std::string expected = "!";
  for (size_t at = 0; at < lines.size(); at += 64) expected += lines.substr(at, 64) + "\n";
  const std::string arrived = screen.after_stall();
  EXPECT_TRUE(arrived == expected + "$")
      << "arrived " << arrived.size() << " bytes, differing from byte "
      << std::mismatch(arrived.begin(), arrived.end(), expected.begin(), expected.end()).first -
             arrived.begin()
      << ": " << arrived.substr(0, 80);

  std::string got;
  for (size_t i = 0; i <= typed.size(); ++i) got.push_back(static_cast<char>(read_key()));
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

namespace {

// orv.cfg that is not a regular file counts as absent, as on DOS: a directory does not open, and a
// FIFO of that name neither opens nor holds the run waiting for a writer.
TEST_F(HostMachineTest, OnlyARegularFileOpens) {
  start(null_fd);
  char folder[] = "/tmp/mfw-files-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string base = folder;
  ASSERT_EQ(mkdir((base + "/directory").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0644), 0);
  { std::ofstream(base + "/file") << "ATZ\n"; }

  EXPECT_EQ(open_text_file((base + "/directory").c_str()), NO_FILE);
  EXPECT_EQ(open_text_file((base + "/fifo").c_str()), NO_FILE);
  const FileHandle file = open_text_file((base + "/file").c_str());
  ASSERT_NE(file, NO_FILE);
  char line[80];
  ASSERT_TRUE(read_line(file, line, sizeof line));
  EXPECT_STREQ(line, "ATZ\n");
  close_file(file);
  std::system(("rm -rf " + base).c_str());
}

}  // namespace
