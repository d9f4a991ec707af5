// The simulated machine and the real-time machine (on fake ends) given the same program: where they
// must agree, and the one difference decided between them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_ends.h"
#include "platform/pc/pc.h"
#include "platform/platform.h"
#include "platform/realtime/realtime_machine.h"
#include "platform/sim/sim_machine.h"

namespace {

using realtime::Nanoseconds;

int ticks_seen = 0, breaks_seen = 0;
void on_user_tick() { ++ticks_seen; }
int16_t on_break() {
  ++breaks_seen;
  return 1;
}

// How a run of `program` ended on each machine: an exit code, or a request's number (real time).
struct Ending {
  bool by_request = false;
  int number = 0;
};

Ending on_sim(Nanoseconds break_at, const std::function<void()>& program) {
  sim::SimMachine machine;
  machine.press_break_at(break_at);
  return Ending{false, machine.run([&] {
                  program();
                  return 99;
                })};
}

Ending on_realtime(Nanoseconds break_at, const std::function<void()>& program) {
  line_model::Setup line;
  line.kind = line_model::Kind::pty;
  line.character = 10 * 1000000000ull / 115200;
  fake::Ends ends(line);
  ends.arrivals.push_back(fake::Arrival{break_at, realtime::RequestKind::break_key, 2, "SIGINT"});
  realtime::RealtimeMachine::Options options;
  options.generated_image = false;
  realtime::RealtimeMachine machine(ends, options);
  try {
    program();
  } catch (const fake::Ended& e) {
    return Ending{e.by_request, e.number};
  }
  return Ending{false, 99};
}

// A tick and the break key at the same instant: both served before the wait returns, on either
// machine (the simulated one serves every event of that instant; a turn serves all that is due).
TEST(SideBySide, WhatFallsDueAtOneInstantIsServedBeforeTheWaitReturns) {
  for (const bool simulated : {true, false}) {
    SCOPED_TRACE(simulated ? "simulated" : "real time");
    ticks_seen = breaks_seen = 0;
    const auto program = [] {
      write_vector(VECTOR_USER_TICK, on_user_tick);
      install_break_callback(on_break);
      wait_for_interrupt();
      EXPECT_EQ(ticks_seen, 1);
      EXPECT_EQ(breaks_seen, 1);
    };
    const Ending ending =
        simulated ? on_sim(pc::tick_time(1), program) : on_realtime(pc::tick_time(1), program);
    EXPECT_FALSE(ending.by_request);
  }
}

// A decided difference: a break with no callback ends the simulated run as DOS's own handler ends a
// program, with 0; the real-time run ends by the break's own signal once the console and the device
// are given back, so a shell or a supervisor sees the interrupt as it would without us.
TEST(SideBySide, ABreakWithNoCallbackEndsWithZeroSimulatedAndByItsSignalInRealTime) {
  const auto program = [] {
    for (;;) wait_for_interrupt();
  };
  const Ending simulated = on_sim(100000000, program);
  EXPECT_FALSE(simulated.by_request);
  EXPECT_EQ(simulated.number, 0);
  const Ending real_time = on_realtime(100000000, program);
  EXPECT_TRUE(real_time.by_request);
  EXPECT_EQ(real_time.number, 2);
}

// Both machines keep the program's files in one table (platform/file_table.h), and take only a
// regular file, as DOS does: a directory or a FIFO of that name is no file (the Linux back end's
// side: tests/host).
TEST(SideBySide, OnlyARegularFileOpensOnTheSimulatedMachineToo) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "mfw_side_by_side_files";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "directory");
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  std::ofstream(folder / "file", std::ios::binary) << "ATZ\r\n";
  sim::SimMachine::Options options;
  options.folder = folder.string();
  sim::SimMachine machine(options);
  platform::Machine& m = machine;

  EXPECT_EQ(m.file_open("directory"), NO_FILE);
  EXPECT_EQ(m.file_open("fifo"), NO_FILE);
  // A handle closed (reading it: tests/sim) leaves its slot to the next open, read from its start.
  const FileHandle first = m.file_open("file");
  ASSERT_NE(first, NO_FILE);
  EXPECT_EQ(m.file_read_byte(first), 'A');
  m.file_close(first);
  const FileHandle second = m.file_open("file");
  EXPECT_EQ(second, first);
  EXPECT_EQ(m.file_read_byte(second), 'A');
  std::filesystem::remove_all(folder);
}

}  // namespace
