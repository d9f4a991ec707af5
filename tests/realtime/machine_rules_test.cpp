// The real-time machine's own rules on fake ends, at exact tick boundaries: the tick rate on absolute
// deadlines, interrupts off holding ticks back, handlers only where the main line waits, the main
// line waiting while standard output backs up, a closed input no longer waited for, and the normal
// way out through the back end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_ends.h"
#include "platform/pc/pc.h"
#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/realtime/realtime_machine.h"
#include "platform/uart_regs.h"

namespace {

using realtime::Nanoseconds;

constexpr Nanoseconds MS = 1000000;
constexpr uint16_t BASE = COM2_BASE;

// Tick k of a machine started at 0: 65536 periods of the PIT's 1193182 Hz clock each, in ns.
constexpr Nanoseconds TICK_1 = 54925401;
constexpr Nanoseconds TICK_4 = 219701604;
constexpr Nanoseconds TICK_18 = 988657220;

// What the handlers saw: the virtual time of each user tick and of each serial interrupt, and the
// interrupt flag inside them.
struct Seen {
  std::vector<Nanoseconds> ticks;
  std::vector<Nanoseconds> serial;
  bool flag_on_inside = false;
};
Seen seen;
fake::Ends* clock_of = nullptr;

void on_user_tick() {
  seen.ticks.push_back(clock_of->clock);
  seen.flag_on_inside = seen.flag_on_inside || pc::active_pc().interrupt_flag;
}

void on_serial() {
  seen.serial.push_back(clock_of->clock);
  port_in(BASE + UART_IIR);
  port_out(BASE + UART_IER, 0);  // once is enough
  port_out(PIC_COMMAND, PIC_EOI);
}

line_model::Setup pty() {
  line_model::Setup line;
  line.kind = line_model::Kind::pty;
  line.character = 10 * 1000000000ull / 115200;
  return line;
}

struct Machine {
  Machine() : ends(pty()), machine(ends, options()) {
    seen = Seen{};
    clock_of = &ends;
    write_vector(VECTOR_USER_TICK, on_user_tick);
  }
  static realtime::RealtimeMachine::Options options() {
    realtime::RealtimeMachine::Options o;
    o.generated_image = false;
    return o;
  }
  void wait_until(Nanoseconds at) {
    while (ends.clock < at) wait_for_interrupt();
  }
  fake::Ends ends;
  realtime::RealtimeMachine machine;
};

TEST(Ticks, ComeAtTheirOwnTimeAndALateWakeUpNeitherLosesNorDriftsThem) {
  struct Case {
    const char* name;
    Nanoseconds late_from, late_until, late_by;
  };
  const Case cases[] = {{"on_time", realtime::NEVER, realtime::NEVER, 0},
                        {"late_meanwhile", 200 * MS, 400 * MS, 30 * MS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.ends.late_from = c.late_from;
    m.ends.late_until = c.late_until;
    m.ends.late_by = c.late_by;
    m.wait_until(TICK_18);
    EXPECT_EQ(m.machine.ticks(), 18u);
    ASSERT_EQ(seen.ticks.size(), 18u) << "the BIOS timer calls vector 0x1C once a tick";
    EXPECT_EQ(seen.ticks.front(), TICK_1);
    EXPECT_EQ(seen.ticks.back(), TICK_18) << "tick k at start + k periods, whatever came late before";
    for (size_t k = 1; k <= 18; ++k) {
      const bool late = pc::tick_time(k) >= c.late_from && pc::tick_time(k) < c.late_until;
      EXPECT_EQ(seen.ticks[k - 1], pc::tick_time(k) + (late ? c.late_by : 0)) << "tick " << k;
    }
    EXPECT_FALSE(seen.flag_on_inside) << "handlers run with interrupts off";
    wait_for_interrupt();
    EXPECT_EQ(m.ends.clock, pc::tick_time(19)) << "the next wait sleeps until the next tick";
  }
}

// The program runs without waiting for four ticks' time: with interrupts off (the flags nesting),
// or on while it touches its ports. No handler runs meanwhile, not even at sti: a handler coming
// between two steps of the main line could find the transmit queue empty and clear tx_busy just
// as the main line queued a byte. At its next wait every tick held back runs, none lost, at once.
TEST(HeldBack, HandlersRunOnlyWhereTheMainLineWaitsAndNoneIsLost) {
  for (const bool interrupts_off : {true, false}) {
    SCOPED_TRACE(interrupts_off ? "interrupts off" : "interrupts on, ports touched");
    Machine m;
    m.wait_until(TICK_1);
    write_vector(PIC_VECTOR_BASE + COM2_IRQ, on_serial);
    CpuFlags outer = 0, inner = 0;
    if (interrupts_off) {
      outer = save_flags_interrupts_off();
      inner = save_flags_interrupts_off();
      EXPECT_NE(outer, 0);
      EXPECT_EQ(inner, 0);
    }
    // The UART's transmitter is empty: enabling its interrupt makes one due at once.
    port_out(PIC_MASK, static_cast<uint8_t>(port_in(PIC_MASK) & ~(1u << COM2_IRQ)));
    port_out(BASE + UART_MCR, UART_MCR_OUT2);
    port_out(BASE + UART_IER, UART_IER_THRI);
    m.ends.clock = TICK_4 + MS;  // the program's own time, four ticks' worth
    port_in(BASE + UART_LSR);
    if (interrupts_off) {
      restore_flags(inner);
      EXPECT_FALSE(pc::active_pc().interrupt_flag) << "the outer save had them off";
      restore_flags(outer);
    }
    EXPECT_EQ(seen.ticks.size(), 1u);
    EXPECT_TRUE(seen.serial.empty());

    wait_for_interrupt();
    EXPECT_EQ(m.ends.clock, TICK_4 + MS) << "what was held back runs at once";
    EXPECT_EQ(seen.ticks.size(), 4u);
    EXPECT_EQ(seen.serial, std::vector<Nanoseconds>{TICK_4 + MS});
  }
}

// Once standard output backs up, the main line waits for its reader, serving the ticks meanwhile;
// with interrupts off nothing could be served, so the queue takes the line and the program goes on.
TEST(OutputBacksUp, TheMainLineWaitsServingTheTicksUnlessInterruptsAreOff) {
  for (const bool interrupts_off : {false, true}) {
    SCOPED_TRACE(interrupts_off ? "interrupts off" : "interrupts on");
    Machine m;
    fake::Console& screen = m.ends.fake_console();
    screen.stalled = true;
    screen.takes_again_at = 300 * MS;
    if (interrupts_off) ::interrupts_off();
    print_line("first");
    print_line("second");
    EXPECT_EQ(screen.out, "first\nsecond\n");
    if (interrupts_off) {
      EXPECT_EQ(m.ends.clock, 0);
      EXPECT_TRUE(seen.ticks.empty());
      interrupts_on();
    } else {
      EXPECT_EQ(m.ends.clock, 300 * MS) << "back when the reader took it, not before";
      EXPECT_EQ(seen.ticks.size(), 5u) << "the five ticks before 300 ms served meanwhile";
    }
  }
}

// A closed input gives its last keys, then N at every read; from then on no turn waits for it (a
// closed terminal or pipe is always readable: a wait for it would never sleep).
TEST(Keys, TheEndOfInputComesAfterTheLastKeyAndIsNoLongerWaitedFor) {
  Machine m;
  m.ends.fake_console().typed = "yq";
  m.ends.fake_console().keys_ended = true;
  std::string got;
  for (int i = 0; i < 3; ++i) got.push_back(static_cast<char>(read_key()));
  EXPECT_EQ(got, "yqN");
  EXPECT_TRUE(m.machine.input_closed());

  const uint64_t waits = m.ends.waits, ticks = m.machine.ticks();
  m.wait_until(TICK_18);
  EXPECT_EQ(m.ends.waits - waits, m.machine.ticks() - ticks) << "one wait a tick, nothing between";
}

// The normal end goes through the back end's own exit, as every other way out does: the line's last
// characters sent, standard output written out, the console given back, then the exit with its code.
TEST(WayOut, TheNormalEndExitsThroughTheBackEnd) {
  Machine m;
  ASSERT_TRUE(port_may_be_used(BASE, COM2_IRQ));
  port_out(BASE + UART_LCR, UART_LCR_DLAB);
  port_out(BASE + UART_DLL, 1);
  port_out(BASE + UART_LCR, UART_LCR_WLEN8);
  port_out(BASE + UART_TX, 0x41);
  port_out(BASE + UART_TX, 0x42);
  // Queued with interrupts off, so the program went on: the way out waits for the reader.
  fake::Console& screen = m.ends.fake_console();
  screen.stalled = true;
  screen.takes_again_at = 2000 * MS;
  interrupts_off();
  print_line("the last line");
  interrupts_on();
  try {
    exit_with_code(7);
    FAIL() << "exit_with_code came back";
  } catch (const fake::Ended& e) {
    EXPECT_FALSE(e.by_request);
    EXPECT_EQ(e.number, 7);
  }
  EXPECT_EQ(m.ends.device.bytes(), (std::vector<uint8_t>{0x41, 0x42}));
  EXPECT_GE(m.ends.clock, 2000 * MS) << "standard output's reader was waited for";
  EXPECT_EQ(screen.events,
            (std::vector<std::string>{"error: mfw: serial device /dev/fake (from MFW_DEVICE)\n", "restore",
                                      "release", "exit"}));
}

}  // namespace
