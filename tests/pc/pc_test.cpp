// The board's port decode and its wiring of device outputs to the PIC.
#include <gtest/gtest.h>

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
  pc::Pc board;  // UART at 0x2F8 on IRQ 3
  board.port_out(PIC_MASK, 0xF7);
  board.port_out(0x2F8 + UART_IER, UART_IER_THRI);  // THR empty: INTR up
  EXPECT_FALSE(board.pic.interrupt_pending());
  board.port_out(0x2F8 + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  ASSERT_TRUE(board.pic.interrupt_pending());
  EXPECT_EQ(board.acknowledge_interrupt(), board.vectors[0x0B].load());
  EXPECT_EQ(board.acknowledge_interrupt(), nullptr) << "nothing else pending";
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

}  // namespace
