// The board's port decode and its wiring of device outputs to the PIC.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/pc/pc.h"
#include "platform/pc_ports.h"
#include "platform/uart_regs.h"

namespace {

TEST(PcPorts, DecodeUartPicAndKeyboardControllerOthersFloat) {
  pc::Pc board;
  board.uart_base = 0x3F8;
  board.port_out(0x3F8 + UART_SCR, 0x5A);
  EXPECT_EQ(board.port_in(0x3F8 + UART_SCR), 0x5A);
  EXPECT_EQ(board.port_in(0x2F8 + UART_SCR), 0xFF) << "no UART at the other base";
  board.port_out(0x2F8 + UART_SCR, 0x11);
  EXPECT_EQ(board.port_in(0x3F8 + UART_SCR), 0x5A);

  board.port_out(PIC_MASK, 0xE7);
  EXPECT_EQ(board.port_in(PIC_MASK), 0xE7);
  EXPECT_EQ(board.port_in(KBC_STATUS) & KBC_STATUS_OBF, 0);
  board.kbc.press('y');
  EXPECT_EQ(board.port_in(KBC_STATUS) & KBC_STATUS_OBF, KBC_STATUS_OBF);
  EXPECT_EQ(board.port_in(KBC_DATA), 'y');
  EXPECT_EQ(board.port_in(KBC_STATUS) & KBC_STATUS_OBF, 0);
  EXPECT_EQ(board.port_in(0x61), 0xFF);
}

TEST(PcPorts, UartInterruptReachesThePicOnlyThroughOut2) {
  pc::Pc board{pc::Delivery::at_waits};  // UART at 0x2F8 on IRQ 3; requests stay pending to be seen
  board.port_out(PIC_MASK, 0xF7);
  board.port_out(0x2F8 + UART_IER, UART_IER_THRI);  // THR empty: INTR up
  EXPECT_FALSE(board.pic.interrupt_pending());
  board.port_out(0x2F8 + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  EXPECT_TRUE(board.pic.interrupt_pending());
}

TEST(PcVectors, BiosDefaults) {
  pc::Pc board;
  EXPECT_EQ(board.vectors[VECTOR_TIMER].load(), &pc::bios_timer_interrupt);
  EXPECT_EQ(board.vectors[VECTOR_KEYBOARD].load(), &pc::bios_keyboard_interrupt);
  EXPECT_EQ(board.vectors[VECTOR_USER_TICK].load(), &pc::bios_user_tick);
  for (uint8_t v : {0x0A, 0x0B, 0x0C, 0x0D, 0x0F}) {
    EXPECT_EQ(board.vectors[v].load(), &pc::bios_unexpected_interrupt) << int(v);
  }
}

// The board raises its own lines after line-side events, and delivers by one rule.
pc::Pc* board_in_test = nullptr;
std::vector<std::pair<int, bool>> entries;  // IRQ, interrupt flag seen inside
void timer_handler() {
  entries.emplace_back(0, board_in_test->interrupt_flag);
  board_in_test->port_out(PIC_COMMAND, PIC_EOI);
}
void uart_handler() {
  entries.emplace_back(3, board_in_test->interrupt_flag);
  board_in_test->port_out(PIC_COMMAND, PIC_EOI);
}

TEST(PcDelivery, LineEventsRaiseTheLinesAndHandlersRunWithTheFlagOff) {
  pc::Pc board;
  board_in_test = &board;
  entries.clear();
  board.vectors[VECTOR_TIMER] = timer_handler;
  board.vectors[PIC_VECTOR_BASE + 3] = uart_handler;
  board.port_out(PIC_MASK, 0xF6);  // timer and IRQ 3
  board.port_out(0x2F8 + UART_IER, UART_IER_RDI);
  board.port_out(0x2F8 + UART_MCR, UART_MCR_OUT2);

  board.interrupt_flag = false;
  board.timer_tick();
  board.receive(0x41);
  board.main_line_waits();
  EXPECT_TRUE(entries.empty()) << "interrupts off";
  EXPECT_FALSE(board.served_since_last_wait());

  board.interrupt_flag = true;
  board.main_line_waits();  // edge-triggered: each request is served once
  EXPECT_EQ(entries, (std::vector<std::pair<int, bool>>{{0, false}, {3, false}}));
  EXPECT_TRUE(board.interrupt_flag);
  EXPECT_EQ(board.served.load(), 2u);
  EXPECT_TRUE(board.served_since_last_wait());
  EXPECT_FALSE(board.served_since_last_wait()) << "counted once";

  board.interrupt_flag = false;
  board.program_ended();  // the serial handler is gone; the timer goes on
  board.port_in(0x2F8 + UART_RX);
  board.receive(0x42);
  board.timer_tick();
  board.main_line_waits();
  EXPECT_EQ(entries.back(), std::make_pair(0, false));
  EXPECT_EQ(entries.size(), 3u);
}

struct FrameWatch : pc::UartLine {
  pc::Uart8250* uart = nullptr;
  std::vector<uint32_t> heard;  // divisor << 8 | LCR
  void shift_started(uint8_t) override {}
  void frame_changed() override { heard.push_back(uint32_t{uart->divisor()} << 8 | uart->lcr); }
};

TEST(PcUart, TellsItsLineOfEachChangeOfDivisorOrFrameOnce) {
  pc::Pc board;
  FrameWatch watch;
  watch.uart = &board.uart;
  board.uart.attach(&watch);
  board.port_out(0x2F8 + UART_LCR, UART_LCR_DLAB);  // the latch opens: no change yet
  board.port_out(0x2F8 + UART_DLL, 12);
  board.port_out(0x2F8 + UART_DLM, 0);               // same divisor
  board.port_out(0x2F8 + UART_LCR, UART_LCR_WLEN8);  // latch closed, frame 8N1
  board.port_out(0x2F8 + UART_LCR, UART_LCR_WLEN8);  // the same again
  board.port_out(0x2F8 + UART_SCR, 0x55);
  EXPECT_EQ(watch.heard, (std::vector<uint32_t>{12u << 8 | UART_LCR_DLAB, 12u << 8 | UART_LCR_WLEN8}));
}

// The processor's rule: cli, sti, pushf+cli and popf on the board's flag; a request the program's
// side made due is taken at once under one policy and only at the main line's waits under the other.
TEST(PcDelivery, EachPolicyTakesAProgramMadeRequestWhereItSays) {
  for (const pc::Delivery policy : {pc::Delivery::at_each_access, pc::Delivery::at_waits}) {
    const bool at_once = policy == pc::Delivery::at_each_access;
    pc::Pc board{policy};
    board_in_test = &board;
    entries.clear();
    board.vectors[PIC_VECTOR_BASE + 3] = uart_handler;
    board.port_out(PIC_MASK, 0xF7);
    board.port_out(0x2F8 + UART_MCR, UART_MCR_OUT2);

    const CpuFlags saved = board.pushf_cli();
    EXPECT_EQ(saved, pc::FLAG_IF);
    EXPECT_EQ(board.pushf_cli(), 0) << "nested: the inner save finds the flag off";
    board.port_out(0x2F8 + UART_IER, UART_IER_THRI);  // THR empty: a request, with the flag off
    EXPECT_TRUE(entries.empty());
    board.popf(saved);
    EXPECT_EQ(entries.size(), at_once ? 1u : 0u) << "popf brings the flag back";
    board.main_line_waits();
    EXPECT_EQ(entries.size(), 1u) << "taken at the wait at the latest";

    board.cli();
    board.port_out(0x2F8 + UART_IER, 0);
    board.port_out(0x2F8 + UART_IER, UART_IER_THRI);
    board.sti();
    EXPECT_EQ(entries.size(), at_once ? 2u : 1u);
    board.main_line_waits();
    EXPECT_EQ(entries.size(), 2u);
  }
}

// The BIOS keeps one slot free: 15 keys, and one more is dropped rather than overwriting the first.
TEST(PcKeyBuffer, HoldsFifteenKeysInOrderAndRefusesTheSixteenth) {
  pc::KeyBuffer buffer;
  for (uint8_t key = 1; key <= 15; ++key) EXPECT_TRUE(buffer.put(key)) << int(key);
  EXPECT_FALSE(buffer.put(16));
  for (uint8_t key = 1; key <= 15; ++key) {
    ASSERT_FALSE(buffer.empty()) << int(key);
    EXPECT_EQ(buffer.take(), key);
  }
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
