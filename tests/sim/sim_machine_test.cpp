// The simulated machine's clock, interrupt delivery and DOS/console services.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/machine.h"
#include "tests/sim/sim_test_support.h"

namespace {

using sim::SimMachine;
using sim::tick_time;
using simtest::install_tick_counter;
using simtest::user_ticks;

// Tick k is served at tick_time(k) exactly: one nanosecond earlier only 11 ticks have been served.
TEST(SimClock, TickKArrivesAtTickTimeKExactly) {
  SimMachine machine;
  install_tick_counter();
  machine.run_until(tick_time(12) - 1);
  EXPECT_EQ(machine.ticks(), 11u);
  EXPECT_EQ(user_ticks, 11u);
  machine.run_until(tick_time(12));
  EXPECT_EQ(machine.ticks(), 12u);
  EXPECT_EQ(user_ticks, 12u);
  EXPECT_EQ(machine.now(), tick_time(12));
  EXPECT_EQ(machine.pc().pic.isr, 0) << "the BIOS ended every tick at the PIC";
}

TEST(SimClock, TickTimeHasNoDrift) {
  EXPECT_EQ(tick_time(1), 54925401u);  // 65536 / 1193182 s, rounded down
  EXPECT_EQ(tick_time(1193182), 65536 * sim::NS_PER_SECOND);
  // 18 × 54925401 is 988657218, two less than this, so tick_time is derived from the tick number
  // each time and not by summing rounded periods.
  EXPECT_EQ(tick_time(18), 988657220u) << "not 18 times the rounded first tick";
}

TEST(SimWait, ReturnsAfterTheNextInterruptAndNotBefore) {
  SimMachine machine;
  install_tick_counter();
  wait_for_interrupt();
  // With only the timer active, each wait ends exactly on the next tick.
  EXPECT_EQ(machine.now(), tick_time(1));
  wait_for_interrupt();
  EXPECT_EQ(machine.now(), tick_time(2));
  EXPECT_EQ(user_ticks, 2u);
}

TEST(SimWait, NeverSleepsThroughAnInterruptServedSinceItsLastReturn) {
  SimMachine machine;
  install_tick_counter();
  wait_for_interrupt();
  machine.run_until(tick_time(3));  // two ticks served outside any wait
  // Ticks 2 and 3 were served since the last wait returned, so this wait returns without
  // advancing; the next one has to wait for tick 4.
  wait_for_interrupt();
  EXPECT_EQ(machine.now(), tick_time(3)) << "returned at once";
  wait_for_interrupt();
  EXPECT_EQ(machine.now(), tick_time(4));
}

TEST(SimInterrupts, HeldWhileTheFlagIsOffAndDeliveredWhenItComesBack) {
  SimMachine machine;
  install_tick_counter();
  EXPECT_TRUE(machine.interrupt_flag()) << "the program starts with interrupts on";

  interrupts_off();
  machine.run_until(tick_time(1));
  EXPECT_EQ(user_ticks, 0u);
  interrupts_on();
  EXPECT_EQ(user_ticks, 1u);

  const CpuFlags outer = save_flags_interrupts_off();
  machine.run_until(tick_time(2));
  const CpuFlags inner = save_flags_interrupts_off();
  // inner was saved with interrupts already off, so restoring it keeps them off. Only restoring
  // outer delivers the tick that is still held.
  restore_flags(inner);
  EXPECT_EQ(user_ticks, 1u) << "restoring an 'off' state keeps the tick held";
  restore_flags(outer);
  EXPECT_EQ(user_ticks, 2u);
  EXPECT_EQ(machine.interrupts_served(), 2u);
}

TEST(SimInterrupts, UserTickRunsInsideTheTimerInterruptWithInterruptsOff) {
  SimMachine machine;
  // These are static because the lambda stored in the vector cannot capture anything.
  static SimMachine* current = nullptr;
  static int calls = 0;
  static bool flag_inside = true;
  static uint8_t in_service = 0;
  current = &machine;
  calls = 0;
  write_vector(VECTOR_USER_TICK, [] {
    ++calls;
    flag_inside = current->interrupt_flag();
    in_service = current->pc().pic.isr;
  });
  machine.run_until(tick_time(1));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(flag_inside);
  // While the user tick runs, the timer's bit is still in service and interrupts are off;
  // afterwards the in-service register is clear and the flag is back on.
  EXPECT_EQ(in_service, 1u << IRQ_TIMER) << "the BIOS ends the interrupt after the user tick";
  EXPECT_EQ(machine.pc().pic.isr, 0);
  EXPECT_TRUE(machine.interrupt_flag());
}

TEST(SimTimeLimit, AProgramWaitingWithInterruptsOffIsStopped) {
  SimMachine::Options options;
  options.time_limit = 2 * sim::NS_PER_SECOND;
  SimMachine machine(options);
  // With interrupts off nothing can end the wait, so the run is stopped with TimeLimitReached, and
  // the clock never goes past the limit.
  EXPECT_THROW(machine.run([] {
    interrupts_off();
    wait_for_interrupt();
    return 0;
  }),
               sim::TimeLimitReached);
  EXPECT_LE(machine.now(), options.time_limit);
}

// The limit is the last moment that still counts: an event on it runs, one past it stops the run.
TEST(SimTimeLimit, AnEventOnTheLimitRunsAndTheNextStops) {
  SimMachine::Options options;
  options.time_limit = tick_time(3);
  SimMachine machine(options);
  install_tick_counter();
  EXPECT_NO_THROW(machine.run_until(tick_time(3)));
  EXPECT_EQ(machine.ticks(), 3u);
  // Tick 4 falls past the limit: the run throws before serving it, and the tick count stays at 3.
  EXPECT_THROW(machine.run_until(tick_time(4)), sim::TimeLimitReached);
  EXPECT_EQ(machine.ticks(), 3u);
}

TEST(SimTimeLimit, AProgramSpinningOnItsPortsWithoutWaitingIsStopped) {
  SimMachine machine;
  // A handler that reads "RBR" with the divisor latch open never frees the byte it is served for.
  EXPECT_THROW(machine.run([] {
    simtest::Driver::open(1);
    port_out(simtest::COM2 + UART_LCR, UART_LCR_WLEN8 | UART_LCR_DLAB);
    platform::active_machine().pc().receive(0x5A);
    interrupts_on();  // served here, and the handler never finds its way out
    return 0;
  }),
               sim::TimeLimitReached);
}

TEST(SimRun, ExitCodeFromReturnOrExit) {
  SimMachine machine;
  EXPECT_EQ(machine.run([] { return 7; }), 7);
  // exit_with_code ends the program without returning, so the lambda needs no return statement.
  // Its code, 15, becomes run's result, and the line printed before it is kept.
  EXPECT_EQ(machine.run([]() -> int {
    print_line("bye");
    exit_with_code(15);
  }),
            15);
  EXPECT_EQ(machine.out(), "bye\n");
}

TEST(SimConsole, StandardOutputAndDirectWritesInOrderRaw) {
  SimMachine machine;
  write_text("ab");
  write_character(0xB0);
  write_character_direct(0x08);
  write_received_byte(0xDB);
  print_line("");
  // take_out returns the raw bytes, including control and high characters, and empties the buffer,
  // so the next out() is empty.
  EXPECT_EQ(machine.take_out(), "ab\xB0\x08\xDB\n");
  EXPECT_EQ(machine.out(), "");
}

TEST(SimScreen, ClearFillsWithTheCurrentAttributeAndOffScreenPositionsAreIgnored) {
  SimMachine machine;
  set_text_attribute(0x9E);
  // With attribute 0x9E, blink (0x80) and foreground (0x0E) are kept and background 4 is set
  // (0x40), giving 0xCE.
  set_background_colour(4);  // blink and the foreground stay
  clear_screen();
  EXPECT_EQ(machine.screen().cells[24][79].attribute, 0xCE);
  position_cursor(79, 25);
  position_cursor(81, 1);
  position_cursor(1, 26);
  position_cursor(0, 1);
  // The three positions outside columns 1–80 or rows 1–25 are ignored, so the cursor stays at
  // column 79 of row 25. 'x' and 'y' take the last two cells and 'z' wraps; the scroll then leaves
  // "xy" on row 24 and 'z' at the start of row 25.
  write_text_at_cursor("xyz");  // wraps from the last cell: the screen scrolls
  EXPECT_EQ(machine.screen().row_text(24).substr(78), "xy");
  EXPECT_EQ(machine.screen().row_text(25).substr(0, 2), "z ");
  echo_character('Y');
  EXPECT_EQ(machine.screen().echoed, "Y");
  EXPECT_EQ(machine.screen().column, 3);

  set_cursor_shape(CURSOR_HIDDEN);
  // Restoring text mode counts one restore, sets the attribute back to 0x07, makes the cursor
  // normal and blanks row 25.
  restore_text_mode();
  EXPECT_EQ(machine.screen().text_mode_restores, 1);
  EXPECT_EQ(machine.screen().attribute, 0x07);
  EXPECT_EQ(machine.screen().cursor_shape, CURSOR_NORMAL);
  EXPECT_EQ(machine.screen().row_text(25), std::string(80, ' '));
}

TEST(SimFiles, OpenedInTheOptionsFolder) {
  const auto folder = std::filesystem::temp_directory_path() / "mfw_sim_files_test";
  std::filesystem::create_directories(folder);
  // The file is opened in binary mode so the CR LF bytes reach it exactly as written.
  std::ofstream(folder / "orv.cfg", std::ios::binary) << "AT\r\n";
  SimMachine::Options options;
  options.folder = folder.string();
  SimMachine machine(options);
  platform::Machine& m = machine;

  // A missing file gives NO_FILE. Reads return bytes until a negative value, a read after the
  // close gives -1, and closing NO_FILE is accepted.
  EXPECT_EQ(m.file_open("missing.cfg"), NO_FILE);
  const FileHandle file = m.file_open("orv.cfg");
  ASSERT_NE(file, NO_FILE);
  std::string bytes;
  for (int c; (c = m.file_read_byte(file)) >= 0;) bytes.push_back(static_cast<char>(c));
  EXPECT_EQ(bytes, "AT\r\n");
  m.file_close(file);
  EXPECT_EQ(m.file_read_byte(file), -1);
  m.file_close(NO_FILE);
  std::filesystem::remove_all(folder);
}

TEST(SimBreak, CallbackRunsAtThePressAndItsAnswerDecides) {
  SimMachine machine;
  static int calls = 0;
  static int16_t answer = 1;
  calls = 0;
  const int code = machine.run([&] {
    set_break_checking(0);
    install_break_callback([]() -> int16_t {
      ++calls;
      return answer;
    });
    // Break is pressed just after ticks 2 and 4. The first press runs the callback before the
    // third wait returns at tick 3. Its answer of 1 lets the program go on; the second press,
    // answered with 0, ends it with code 0, so return 9 is never reached.
    machine.press_break_at(tick_time(2) + 1);
    machine.press_break_at(tick_time(4) + 1);
    wait_for_interrupt();
    wait_for_interrupt();
    wait_for_interrupt();  // the tick after the first press
    EXPECT_EQ(calls, 1);
    answer = 0;  // the next press ends the program with code 0
    for (;;) wait_for_interrupt();
    return 9;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(calls, 2);
  // The break checking set to 0 inside the program is still 0 after the run.
  EXPECT_EQ(machine.break_checking(), 0);
}

}  // namespace

namespace {

TEST(SimPortLog, RecordsAccessesOnlyWhileOn) {
  SimMachine machine;
  port_out(PIC_MASK, 0xB8);
  EXPECT_TRUE(machine.port_log().empty()) << "off at start";
  machine.log_ports(true);
  machine.run_until(sim::tick_time(1));
  port_out(simtest::COM2 + UART_SCR, 0x42);
  EXPECT_EQ(port_in(simtest::COM2 + UART_SCR), 0x42);
  machine.log_ports(false);
  port_in(PIC_MASK);

  const auto& log = machine.port_log();
  // The BIOS timer's EOI at tick 1, then the test's two accesses.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].port, PIC_COMMAND);
  EXPECT_EQ(log[0].value, PIC_EOI);
  EXPECT_EQ(log[1].port, simtest::COM2 + UART_SCR);
  EXPECT_EQ(log[1].value, 0x42);
  EXPECT_FALSE(log[2].write);
  EXPECT_EQ(log[2].value, 0x42);
  // No time passed after run_until(tick_time(1)), so the read is stamped at that tick.
  EXPECT_EQ(log[2].at, sim::tick_time(1));
  machine.clear_port_log();
  EXPECT_TRUE(machine.port_log().empty());
}

}  // namespace
