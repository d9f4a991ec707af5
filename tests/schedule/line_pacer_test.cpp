// The line's pacer in virtual time, against a model of each kind of device: the board's UART driven
// by a small XON/XOFF sender in its interrupt handler, the pacer woken as a real-time machine would
// be (at the turns it plans, when a byte becomes readable, sometimes late), and the modem counting
// what reaches it after its XOFF.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <string>

#include "tests/support/line_model.h"
#include "platform/pc/pc.h"
#include "platform/pc_ports.h"
#include "platform/schedule/line_pacer.h"
#include "platform/uart_regs.h"

namespace {

using line_model::Kind;
using schedule::Nanoseconds;
using schedule::NEVER;

constexpr Nanoseconds US = 1000;
constexpr Nanoseconds MS = 1000 * US;
constexpr Nanoseconds WAKE_SLACK = 3 * MS;  // the real-time machine's
constexpr size_t STREAM = 3000;

uint8_t stream_byte(size_t i) { return static_cast<uint8_t>(i * 7 % 251); }

// The program's side, reduced to what matters here: its handler keeps THR filled from the stream
// unless the modem's XOFF holds it, as the image senders' driver does.
struct Sender {
  pc::Pc* board = nullptr;
  size_t sent = 0;
  bool held = false;

  void next() {
    if (!held && sent < STREAM) board->port_out(COM2_BASE + UART_TX, stream_byte(sent++));
  }
  void serve() {
    for (;;) {
      const uint8_t iir = board->port_in(COM2_BASE + UART_IIR);
      if (iir & UART_IIR_NO_INT) break;
      if ((iir & UART_IIR_ID) == UART_IIR_RDI) {
        const uint8_t byte = board->port_in(COM2_BASE + UART_RX);
        if (byte == XOFF) held = true;
        if (byte == XON) {
          held = false;
          if (board->port_in(COM2_BASE + UART_LSR) & UART_LSR_THRE) next();
        }
      } else if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
        next();
      }
    }
    board->port_out(PIC_COMMAND, PIC_EOI);
  }
};
Sender sender;
void sender_interrupt() { sender.serve(); }

struct Case {
  const char* name;
  Kind kind;
  uint64_t past_xoff = 0;                  // the most bytes past the XOFF over the runs
  uint64_t xoff_first = 0, xoff_last = 0;  // XOFF after each of these bytes in turn, one run each
  uint16_t divisor = 1;
  Nanoseconds jitter = 0;                   // every wake-up late by up to this much
  Nanoseconds stall_at = NEVER, stall = 0;  // and the first one after stall_at this much late
  // From that late wake-up on, the most characters written ahead of the line's rate counted from it,
  // the one started then included (checked when set): a wake-up later than the pacer's late limit
  // gives the lost time up instead of making it up in a burst.
  std::optional<uint64_t> most_ahead_after_stall = std::nullopt;
  double line_slowness = 1.0;
  Nanoseconds rx_latency = 0;
  Nanoseconds drain = 0;                        // the far end of a pty reads every this long
  Nanoseconds pause_from = 0, pause_until = 0;  // and nothing in between
  size_t capacity = 4096;                       // what the pty holds unread
  Nanoseconds gone_at = NEVER;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Stream {
  line_model::Device device;
  pc::Pc board{pc::Delivery::at_waits};  // as on a real-time machine
  schedule::LinePacer pacer{board, device, WAKE_SLACK};
  Nanoseconds now = 0;
  uint64_t character = 0;
  uint64_t wake_ups = 0;
  Nanoseconds stalled_wake = NEVER;

  Stream(const Case& c, uint64_t xoff_after) : device(setup(c, xoff_after)) {
    pacer.set_strategy(schedule::line_strategy(static_cast<schedule::LineKind>(c.kind)));
    board.uart.attach(&pacer);  // the pacer is the UART's line
    board.uart_base = COM2_BASE;
    board.uart_irq = COM2_IRQ;
    board.vectors[PIC_VECTOR_BASE + COM2_IRQ].store(sender_interrupt);
    board.port_out(COM2_BASE + UART_LCR, UART_LCR_DLAB);
    board.port_out(COM2_BASE + UART_DLL, static_cast<uint8_t>(c.divisor));
    board.port_out(COM2_BASE + UART_LCR, UART_LCR_WLEN8);
    board.port_out(COM2_BASE + UART_MCR, UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
    board.port_out(PIC_MASK, static_cast<uint8_t>(board.pic.imr & ~(1u << COM2_IRQ)));
    character = board.uart.character_time_ns();
    sender = Sender{&board};
  }

  static line_model::Setup setup(const Case& c, uint64_t xoff_after) {
    line_model::Setup s;
    s.kind = c.kind;
    s.character = 10ull * c.divisor * 1000000000ull / 115200;
    s.line_slowness = c.line_slowness;
    s.drain = c.drain;
    s.rx_latency = c.rx_latency;
    s.xoff_after = xoff_after;
    s.hold = 20 * MS;
    s.gone_at = c.gone_at;
    s.pause_from = c.pause_from;
    s.pause_until = c.pause_until;
    s.capacity = c.capacity;
    return s;
  }

  // Streams the whole stream; the machine wakes at the turns the pacer plans or when a byte from
  // the modem becomes readable, each wake-up late as the case says.
  void stream(const Case& c) {
    board.port_out(COM2_BASE + UART_IER, UART_IER_RDI | UART_IER_THRI);
    pacer.main_line_at(0);
    sender.next();
    board.main_line_waits();
    pacer.flush();
    bool stalled = false;
    while (now < 10000 * MS) {
      const Nanoseconds planned = pacer.next_turn(now);
      const Nanoseconds event = device.next_event();
      if (planned == NEVER && event == NEVER) return;
      if (event < planned && !device.readable(event) && !pacer.wants_write()) {
        device.advance(event);  // a byte reaches the modem: nothing for the machine yet
        now = std::max(now, event);
        continue;
      }
      Nanoseconds wake = std::max(now, std::min(planned, event));
      wake += c.jitter * (wake_ups * 7919 % 13) / 12;
      if (!stalled && wake >= c.stall_at) {
        stalled = true;
        wake += c.stall;
        stalled_wake = wake;
      }
      ++wake_ups;
      device.advance(wake);
      now = wake;
      pacer.turn_at(now);
      pacer.serve(now, device.readable(now));
      pacer.end_turn();
    }
    FAIL() << "the stream never ended";
  }
};

class LinePacer : public ::testing::TestWithParam<Case> {};

TEST_P(LinePacer, KeepsTheLineBusyNeverAheadOfItsTimeAndStopsWithinTheBoundAfterAnXoff) {
  const Case& c = GetParam();
  uint64_t most_past_xoff = 0;
  for (uint64_t xoff_after = c.xoff_first; xoff_after <= c.xoff_last; ++xoff_after) {
    Stream run(c, xoff_after);
    run.stream(c);
    const auto& arrivals = run.device.arrivals();
    const auto& written = run.device.written();
    const uint64_t character = run.character;
    most_past_xoff = std::max(most_past_xoff, run.device.past_xoff());
    if (c.gone_at != NEVER) {
      // A far end that has gone holds the line for good, as an XOFF never released: the stream
      // stops where it died, with the character in the shift register and THR's, and the pacer
      // plans no more turns for the line.
      EXPECT_EQ(run.pacer.next_turn(run.now), NEVER);
      EXPECT_TRUE(run.pacer.end_gone());
      EXPECT_LE(run.now, c.gone_at + 12 * character);
      const uint64_t on_time = c.gone_at / character;
      EXPECT_GE(sender.sent + 14, on_time);
      EXPECT_LE(sender.sent, on_time + 14);
      for (Nanoseconds at : written) EXPECT_LT(at, c.gone_at);
      continue;
    }
    if (c.most_ahead_after_stall) {
      ASSERT_NE(run.stalled_wake, NEVER);
      uint64_t since = 0, most_ahead = 0;
      for (Nanoseconds at : written) {
        if (at < run.stalled_wake) continue;
        ++since;
        const uint64_t due = (at - run.stalled_wake) / character;
        most_ahead = std::max(most_ahead, since > due ? since - due : 0);
      }
      EXPECT_EQ(most_ahead, *c.most_ahead_after_stall) << "xoff after " << xoff_after;
    }
    EXPECT_EQ(sender.sent, STREAM);
    ASSERT_EQ(arrivals.size(), STREAM) << "xoff after " << xoff_after;
    const auto& bytes = run.device.bytes();
    for (size_t i = 0; i < STREAM; ++i) ASSERT_EQ(bytes[i], stream_byte(i)) << "nothing lost or sent twice";
    // No character goes to the device before it has started in the UART.
    for (size_t i = 0; i < written.size(); ++i) ASSERT_GE(written[i], i * character) << "byte " << i;
    // (A wake-up past the late limit loses its lateness on the line by design.)
    if (xoff_after == 0 && c.line_slowness == 1.0 && c.drain == 0 && c.pause_until == 0 &&
        !c.most_ahead_after_stall) {
      const double busy = static_cast<double>(STREAM * character) /
                          static_cast<double>(arrivals.back() - arrivals.front() + character);
      EXPECT_GE(busy, 0.97);
    }
  }
  EXPECT_EQ(most_past_xoff, c.past_xoff);
}

constexpr uint64_t XOFF_FIRST = 1000, XOFF_LAST = 1012;  // a batch's worth of positions

// Per kind, what passes an XOFF: on a pty the rest of what was written together (a batch, 15 when
// catching up after a late wake-up) and THR; on an 8250 the UART's THR and TSR, and the one byte
// queued in the driver after a late wake-up; on a USB adapter the bytes its latency timer lets
// through.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LinePacer,
    ::testing::Values(Case{.name = "pty",
                           .kind = Kind::pty,
                           .past_xoff = 13,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST},
                      Case{.name = "pty_streaming", .kind = Kind::pty},
                      Case{.name = "pty_9600",
                           .kind = Kind::pty,
                           .past_xoff = 13,
                           .xoff_first = 300,
                           .xoff_last = 312,
                           .divisor = 12},
                      Case{.name = "pty_jitter",
                           .kind = Kind::pty,
                           .past_xoff = 13,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .jitter = 400 * US},
                      Case{.name = "pty_jitter_streaming", .kind = Kind::pty, .jitter = 400 * US},
                      Case{.name = "pty_late_before_xoff",
                           .kind = Kind::pty,
                           .past_xoff = 16,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .stall_at = 86 * MS,
                           .stall = 3 * MS},
                      // Late past the late limit (a batch and 3 ms): no burst to make the 20 ms up.
                      Case{.name = "pty_very_late",
                           .kind = Kind::pty,
                           .stall_at = 86 * MS,
                           .stall = 20 * MS,
                           .most_ahead_after_stall = 1},
                      // What came in one read of a far end that reads late counts too: its own lateness.
                      Case{.name = "pty_far_end_reads_late",
                           .kind = Kind::pty,
                           .past_xoff = 24,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .drain = 2 * MS},
                      Case{.name = "pty_backs_up",
                           .kind = Kind::pty,
                           .pause_from = 50 * MS,
                           .pause_until = 100 * MS,
                           .capacity = 64},
                      // A far end that stops reading fills the device, which then takes only part
                      // of a write: the UART waits for it, so an XOFF soon after it reads again
                      // stops the line as soon as ever.
                      Case{.name = "pty_backs_up_then_xoff",
                           .kind = Kind::pty,
                           .past_xoff = 13,
                           .xoff_first = 700,
                           .xoff_last = 712,
                           .pause_from = 50 * MS,
                           .pause_until = 100 * MS,
                           .capacity = 64},
                      Case{.name = "pty_far_end_gone", .kind = Kind::pty, .gone_at = 100 * MS},
                      Case{.name = "uart",
                           .kind = Kind::uart,
                           .past_xoff = 2,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST},
                      Case{.name = "uart_streaming", .kind = Kind::uart},
                      Case{.name = "uart_jitter",
                           .kind = Kind::uart,
                           .past_xoff = 3,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .jitter = 40 * US},
                      Case{.name = "uart_jitter_streaming", .kind = Kind::uart, .jitter = 40 * US},
                      Case{.name = "uart_late_before_xoff",
                           .kind = Kind::uart,
                           .past_xoff = 3,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .stall_at = 86 * MS,
                           .stall = 3 * MS},
                      Case{.name = "uart_very_late",
                           .kind = Kind::uart,
                           .stall_at = 86 * MS,
                           .stall = 20 * MS,
                           .most_ahead_after_stall = 1},
                      // QEMU's 8250 sends many times faster than its rate.
                      Case{.name = "uart_line_faster_than_its_rate",
                           .kind = Kind::uart,
                           .past_xoff = 2,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .line_slowness = 0.1},
                      Case{.name = "uart_far_end_gone", .kind = Kind::uart, .gone_at = 100 * MS},
                      Case{.name = "usb_low_latency",
                           .kind = Kind::usb,
                           .past_xoff = 21,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .rx_latency = 1 * MS},
                      Case{.name = "usb_streaming", .kind = Kind::usb, .rx_latency = 1 * MS},
                      Case{.name = "usb_very_late",
                           .kind = Kind::usb,
                           .stall_at = 86 * MS,
                           .stall = 20 * MS,
                           .most_ahead_after_stall = 1,
                           .rx_latency = 1 * MS},
                      Case{.name = "usb_default_latency",
                           .kind = Kind::usb,
                           .past_xoff = 194,
                           .xoff_first = XOFF_FIRST,
                           .xoff_last = XOFF_LAST,
                           .rx_latency = 16 * MS}),
    [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

}  // namespace
