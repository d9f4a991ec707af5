// The serial line of the simulated machine: character timing in both directions, the divisor in
// effect, wrong-rate bytes, overrun and replay.
#include <gtest/gtest.h>

#include "tests/sim/sim_test_support.h"

namespace {

using sim::Nanoseconds;
using sim::SimMachine;
using simtest::COM2;
using simtest::Driver;
using simtest::RecordingPeer;

TEST(SimLine, BackToBackBytesEachTakeOneCharacterTime) {
  // The three divisors check that each byte's time on the line follows the divisor in effect,
  // using the same checks for each.
  for (const uint16_t divisor : {1, 2, 12}) {
    SimMachine machine;
    RecordingPeer peer(machine);
    Driver::open(divisor);
    const Nanoseconds start = machine.now();
    Driver::send({'a', 'b'});
    const Nanoseconds t = character_time(divisor);

    // One nanosecond before start + t nothing has arrived, and at exactly start + t the first byte
    // has: delivery falls on the boundary, not after it.
    machine.run_until(start + t - 1);
    EXPECT_TRUE(peer.received.empty()) << "divisor " << divisor;
    machine.run_until(start + t);
    ASSERT_EQ(peer.received.size(), 1u);
    EXPECT_EQ(peer.received[0].byte, 'a');
    EXPECT_EQ(peer.received[0].divisor, divisor);

    machine.run_until(start + 2 * t - 1);
    EXPECT_EQ(peer.received.size(), 1u) << "the second starts when the first completes";
    machine.run_until(start + 2 * t);
    ASSERT_EQ(peer.received.size(), 2u);
    EXPECT_EQ(peer.received[1].byte, 'b');
    ASSERT_EQ(machine.sent().size(), 2u);
    // The second byte is logged at start + 2t, so the two characters go out back to back with no
    // gap between them.
    EXPECT_EQ(machine.sent()[1].at, start + 2 * t);
  }
}

TEST(SimLine, PeerBytesArriveOneCharacterTimeAfterStartingSerialised) {
  SimMachine machine;
  RecordingPeer peer(machine);
  Driver::open(2);
  const Nanoseconds start = machine.now();
  machine.send_to_pc('x');
  machine.send_to_pc('y');
  const Nanoseconds t = character_time(2);
  // Bytes from the far end follow the same timing: 'x' lands at start + t and 'y' at start + 2t,
  // and neither arrives a nanosecond early.
  machine.run_until(start + t - 1);
  EXPECT_TRUE(Driver::rx.empty());
  machine.run_until(start + t);
  EXPECT_EQ(Driver::rx, std::vector<uint8_t>{'x'});
  machine.run_until(start + 2 * t - 1);
  EXPECT_EQ(Driver::rx.size(), 1u);
  machine.run_until(start + 2 * t);
  EXPECT_EQ(Driver::rx, (std::vector<uint8_t>{'x', 'y'}));
}

TEST(SimLine, ByteAtAnotherRateArrivesGarbledWithFramingError) {
  SimMachine machine;
  // The UART is programmed for divisor 12 by hand, opening and closing the divisor latch, without
  // going through Driver.
  machine.pc().uart.write(UART_LCR, UART_LCR_WLEN8 | UART_LCR_DLAB);
  machine.pc().uart.write(UART_DLL, 12);
  machine.pc().uart.write(UART_LCR, UART_LCR_WLEN8);
  for (const uint8_t byte : {0x96, 0xFF, 0x00}) {
    // The second argument is the sender's divisor. A byte sent at divisor 1 against the PC's 12
    // sets the framing error flag and arrives as some other value.
    machine.send_to_pc(byte, 1);
    machine.run_until(machine.now() + character_time(12));
    EXPECT_NE(port_in(COM2 + UART_LSR) & UART_LSR_FE, 0);
    EXPECT_NE(port_in(COM2 + UART_RX), byte);

    machine.send_to_pc(byte, 12);  // the right rate
    machine.run_until(machine.now() + character_time(12));
    EXPECT_EQ(port_in(COM2 + UART_LSR) & (UART_LSR_FE | UART_LSR_OE), 0);
    EXPECT_EQ(port_in(COM2 + UART_RX), byte);
  }
}

TEST(SimLine, UnreadByteIsOverrunByTheNext) {
  SimMachine machine;  // nobody reads RBR
  Driver::set_divisor(12);
  machine.send_to_pc('1');
  machine.send_to_pc('2');
  machine.run_until(sim::NS_PER_SECOND);
  // Nothing reads '1' before '2' completes, so the overrun flag is set and RBR holds the newer
  // byte.
  EXPECT_NE(port_in(COM2 + UART_LSR) & UART_LSR_OE, 0);
  EXPECT_EQ(port_in(COM2 + UART_RX), '2');
}

TEST(SimLine, PeerHearsEachChangeOfDivisorOnce) {
  SimMachine machine;
  RecordingPeer peer(machine);
  Driver::open(1);
  peer.divisor_changes.clear();
  Driver::set_divisor(12);  // DLL changes the divisor; DLM 0 and the LCR writes do not
  Driver::set_divisor(12);
  Driver::set_divisor(6);
  // The repeated divisor 12 is not reported a second time, so the peer hears only real changes.
  EXPECT_EQ(peer.divisor_changes, (std::vector<uint16_t>{12, 6}));
  EXPECT_EQ(machine.pc_divisor(), 6);
  EXPECT_EQ(port_in(COM2 + UART_LCR), UART_LCR_WLEN8);
}

TEST(SimLine, ByteOnTheLineDuringADivisorChangeKeepsTheRateItStartedAt) {
  SimMachine machine;
  RecordingPeer peer(machine);
  Driver::open(6);
  Driver::send({0x96});
  Driver::set_divisor(12);
  machine.run_until(machine.now() + character_time(12));
  ASSERT_EQ(peer.received.size(), 1u);
  // The byte was started at divisor 6 and is recorded at 6, even though the divisor is 12 by the
  // time it completes.
  EXPECT_EQ(peer.received[0].divisor, 6);
}

// An echoing peer, a driver that sends a burst each tick: the same run twice gives the same trace.
TEST(SimLine, SameScenarioGivesTheSameBytesAndTicks) {
  // Each call builds a fresh machine, so comparing the tuples (exit code, send times, bytes
  // received, ticks and final time) shows the run is deterministic.
  auto scenario = [] {
    SimMachine machine;
    RecordingPeer peer(machine);
    peer.echo = true;
    const int code = machine.run([&] {
      Driver::open(1);
      for (uint8_t i = 0; i < 20; ++i) {
        Driver::send({i, static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 7)});
        wait_for_interrupt();
      }
      while (Driver::rx.size() < 60) wait_for_interrupt();
      return static_cast<int>(Driver::rx.size());
    });
    std::vector<Nanoseconds> times;
    for (const auto& s : machine.sent()) times.push_back(s.at);
    return std::make_tuple(code, times, Driver::rx, machine.ticks(), machine.now());
  };
  const auto first = scenario();
  EXPECT_EQ(std::get<0>(first), 60);
  EXPECT_EQ(first, scenario());
}

}  // namespace
