// The download mode on the simulated machine's line, in virtual time, with the PC side scripted
// straight on the UART's registers: the modem must follow the PC's real divisor changes, and its
// bytes must reach the UART ungarbled and on time.
#include "modem/sim_modem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modem_test_support.h"
#include "platform/uart_regs.h"
#include "tests/support/wire_bytes.h"

namespace modem {
namespace {

using modem_test::Bytes;
using modem_test::end_record;
using modem_test::join;
using modem_test::record;
using modem_test::segment_record;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint16_t BASE = 0x2F8;
constexpr Nanoseconds POLL = 20000;  // the scripted PC looks at the UART every 20 µs
constexpr Nanoseconds TWO_TICKS = 2 * 65536ull * 1000000000ull / 1193182;

struct Heard {
  uint8_t byte;
  bool framing_error;
  Nanoseconds at;
};

class ScriptedPc {
 public:
  explicit ScriptedPc(Timings timings) : modem_(machine_, timings) {
    machine_.interrupts_off();  // polled: the script reads the UART itself
    set_divisor(2);
  }

  void set_divisor(uint16_t divisor) {
    machine_.port_out(BASE + UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    machine_.port_out(BASE + UART_DLL, static_cast<uint8_t>(divisor));
    machine_.port_out(BASE + UART_DLM, static_cast<uint8_t>(divisor >> 8));
    machine_.port_out(BASE + UART_LCR, UART_LCR_WLEN8);
  }

  void send(const Bytes& bytes) {
    for (uint8_t b : bytes) {
      while (!(line_status() & UART_LSR_THRE)) step();
      machine_.port_out(BASE + UART_TX, b);
    }
    while (!(line_status() & UART_LSR_TEMT)) step();
  }

  // Everything that arrives within `time`.
  std::vector<Heard> listen(Nanoseconds time) {
    std::vector<Heard> heard;
    const Nanoseconds until = machine_.now() + time;
    while (machine_.now() < until) {
      step();
      uint8_t lsr = line_status();
      if (lsr & UART_LSR_DR) {
        heard.push_back({machine_.port_in(BASE + UART_RX), (lsr & UART_LSR_FE) != 0, machine_.now()});
      }
    }
    return heard;
  }
  Bytes listen_bytes(Nanoseconds time) {
    Bytes bytes;
    for (const Heard& h : listen(time)) {
      EXPECT_FALSE(h.framing_error) << "byte " << int{h.byte};
      bytes.push_back(h.byte);
    }
    return bytes;
  }

  sim::SimMachine& machine() { return machine_; }
  DownloadModem& modem() { return modem_.modem(); }

 private:
  uint8_t line_status() { return machine_.port_in(BASE + UART_LSR); }
  void step() { machine_.run_until(machine_.now() + POLL); }

  sim::SimMachine machine_;
  SimModem modem_;
};

TEST(SimModem, HandshakeAndTransferOnTheLine) {
  Timings timings;
  timings.erase = 700 * MILLISECOND;
  timings.calculate_crc = 150 * MILLISECOND;
  ScriptedPc pc(timings);
  const Nanoseconds MS = MILLISECOND;

  pc.send(Bytes(std::begin(wire::WAKEUP), std::end(wire::WAKEUP)));
  EXPECT_THAT(pc.listen_bytes(10 * MS), ElementsAre(wire::ACKS[0]));

  // The probe: sent at 19200 bit/s, two ticks of drain in which nothing may come, then 9600.
  pc.set_divisor(wire::PROBE_SENT_DIVISOR);
  pc.send({wire::PROBE});
  EXPECT_THAT(pc.listen(TWO_TICKS), IsEmpty());
  pc.set_divisor(wire::PROBE_READ_DIVISOR);
  EXPECT_THAT(pc.listen_bytes(10 * MS), ElementsAre(wire::PROBE));
  pc.set_divisor(2);
  EXPECT_THAT(pc.listen_bytes(10 * MS), ElementsAre(0xE2, 13, 0, 1));

  pc.send({wire::LOADER_STAGE, wire::LOADER_CONFIRMATION[0], wire::LOADER_CONFIRMATION[1]});
  std::vector<Heard> erase = pc.listen(timings.erase + 10 * MS);
  ASSERT_EQ(erase.size(), 2u);
  EXPECT_EQ(erase[0].byte, wire::ERASING);
  EXPECT_EQ(erase[1].byte, wire::ERASED);
  EXPECT_NEAR(static_cast<double>(erase[1].at - erase[0].at), static_cast<double>(timings.erase), 0.1 * MS);

  pc.send(
      join({segment_record(0x8000), record(ImageRecord::DATA_RECORD, 0x0010, {0x12, 0x34}), end_record()}));
  const Nanoseconds sent_at = pc.machine().now();
  std::vector<Heard> verdict = pc.listen(timings.calculate_crc + 10 * MS);
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_EQ(verdict[0].byte, wire::DOWNLOAD_OK);
  EXPECT_NEAR(static_cast<double>(verdict[0].at - sent_at), static_cast<double>(timings.calculate_crc),
              0.2 * MS);
  EXPECT_EQ(pc.modem().flash()[0x80011], 0x34);
}

}  // namespace
}  // namespace modem
