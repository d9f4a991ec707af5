// The host machine on what only the real system shows: the monotonic clock and ppoll, a pipe that
// backs up and takes everything in the end, a pipe's end of input, the file system's kinds of file.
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
#include "platform/linux/host_machine.h"
#include "platform/pc_ports.h"

using host_test::Clock;
using host_test::seconds_since;

namespace {

constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;

std::atomic<int> user_ticks{0};

void count_user_tick() { ++user_ticks; }

struct HostMachineTest : ::testing::Test {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::unique_ptr<host::HostMachine> machine;

  void start(int input_fd) {
    host::LinuxEnds::Options o;
    o.catch_signals = false;
    o.input_fd = input_fd;
    o.output_fd = null_fd;
    o.terminal = "";
    machine = std::make_unique<host::HostMachine>(o, realtime::RealtimeMachine::Options{});
    user_ticks = 0;
  }
  void TearDown() override {
    machine.reset();
    close(null_fd);
  }
};

// The machine's rules are tested on fake ends in virtual time (tests/realtime); here only that the
// Linux clock and wait give them their time: the ticks keep the PIT's rate on the monotonic clock,
// and a wait sleeps. The limits are wide: a busy machine wakes the process late.
TEST_F(HostMachineTest, TheLinuxClockAndWaitGiveTheTicksTheirRate) {
  start(null_fd);
  write_vector(VECTOR_USER_TICK, count_user_tick);
  const auto begin = Clock::now();
  const double cpu_before = host_test::process_cpu_seconds();
  while (seconds_since(begin) < 1.0) wait_for_interrupt();
  const double elapsed = seconds_since(begin);
  const double ticks = static_cast<double>(machine->ticks());
  EXPECT_GE(ticks, elapsed * TICKS_PER_SECOND - 3.0);
  EXPECT_LE(ticks, elapsed * TICKS_PER_SECOND + 1.0) << "a tick before its time";
  EXPECT_EQ(static_cast<uint64_t>(user_ticks.load()), machine->ticks());
  EXPECT_LT(host_test::process_cpu_seconds() - cpu_before, 0.5) << "the waits do not sleep";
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

// A pipe whose reader stalls: a write it cannot take does not hold the main line, what it does not
// take is queued, and the output arrives whole and in order; the keys typed meanwhile, then the
// end of input.
TEST_F(HostMachineTest, APipeThatBacksUpGetsEverythingInOrder) {
  host_test::Pipe keys;
  StalledReader screen;
  host::LinuxEnds::Options o;
  o.catch_signals = false;
  o.input_fd = keys.read_end;
  o.output_fd = screen.pipe.write_end;
  o.terminal = "";
  machine = std::make_unique<host::HostMachine>(o, realtime::RealtimeMachine::Options{});
  user_ticks = 0;
  write_vector(VECTOR_USER_TICK, count_user_tick);

  screen.stall_for(330);  // about six ticks
  const auto begin = Clock::now();
  write_character_direct('!');  // a byte the pipe cannot take does not hold the main line
  EXPECT_LT(seconds_since(begin), 0.1);

  const std::string typed = "abcdefghij";
  (void)!write(keys.write_end, typed.data(), typed.size());
  keys.close_write();
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + " of what the program writes\n";
  for (size_t at = 0; at < lines.size(); at += 64) print_line(lines.substr(at, 64).c_str());
  write_character_direct('$');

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
