// The UART model through its registers: each read side effect, the interrupt priority chain, the
// holding and shift registers, the divisor latch and the character time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/pc/pc.h"
#include "platform/uart_regs.h"

namespace {

struct RecordingLine : pc::UartLine {
  std::vector<uint8_t> started;
  void shift_started(uint8_t byte) override { started.push_back(byte); }
};

struct UartTest : ::testing::Test {
  RecordingLine line;
  pc::Uart8250 uart{&line};

  uint8_t iir() { return uart.read(UART_IIR); }
  void set_divisor(uint16_t divisor) {
    const uint8_t lcr = uart.read(UART_LCR);
    uart.write(UART_LCR, lcr | UART_LCR_DLAB);
    uart.write(UART_DLL, static_cast<uint8_t>(divisor));
    uart.write(UART_DLM, static_cast<uint8_t>(divisor >> 8));
    uart.write(UART_LCR, lcr);
  }
};

TEST_F(UartTest, RbrReadTakesTheByteAndDropsReceivedDataInterrupt) {
  uart.write(UART_IER, UART_IER_RDI);
  uart.receive(0x41);
  EXPECT_EQ(iir(), UART_IIR_RDI);
  EXPECT_TRUE(uart.intr());
  EXPECT_FALSE(uart.rbr_free());
  EXPECT_EQ(iir(), UART_IIR_RDI) << "reading IIR does not acknowledge received data";

  EXPECT_EQ(uart.read(UART_RX), 0x41);
  EXPECT_TRUE(uart.rbr_free());
  EXPECT_EQ(uart.read(UART_LSR) & UART_LSR_DR, 0);
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
  EXPECT_FALSE(uart.intr());
}

TEST_F(UartTest, IirReadClearsTheThrEmptyItReports) {
  uart.write(UART_IER, UART_IER_THRI);  // enabled while THR is empty: raised at once
  EXPECT_TRUE(uart.intr());
  EXPECT_EQ(iir(), UART_IIR_THRI);
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
  EXPECT_FALSE(uart.intr());
  EXPECT_NE(uart.read(UART_LSR) & UART_LSR_THRE, 0) << "THR itself is still empty";
}

TEST_F(UartTest, ThrEmptyWaitsBehindReceivedDataAndSurvivesItsReport) {
  uart.write(UART_IER, UART_IER_RDI | UART_IER_THRI);
  uart.receive(0x55);
  EXPECT_EQ(iir(), UART_IIR_RDI);
  EXPECT_EQ(iir(), UART_IIR_RDI);
  uart.read(UART_RX);
  EXPECT_EQ(iir(), UART_IIR_THRI) << "THR empty was pending all along";
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
}

TEST_F(UartTest, LsrReadClearsLatchedErrors) {
  uart.write(UART_IER, UART_IER_RLSI | UART_IER_RDI);
  uart.receive(0x01);
  uart.receive(0x02, /*framing_error=*/true);  // RBR was never read: overrun
  EXPECT_EQ(iir(), UART_IIR_RLSI) << "line status comes before received data";

  const uint8_t lsr = uart.read(UART_LSR);
  EXPECT_EQ(lsr & (UART_LSR_OE | UART_LSR_FE | UART_LSR_DR), UART_LSR_OE | UART_LSR_FE | UART_LSR_DR);
  EXPECT_EQ(uart.read(UART_LSR) & (UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI), 0);
  EXPECT_EQ(iir(), UART_IIR_RDI);
  EXPECT_EQ(uart.read(UART_RX), 0x02) << "the overrun lost the older byte";
}

TEST_F(UartTest, MsrReadClearsDeltaBits) {
  uart.write(UART_IER, UART_IER_MSI);
  uart.set_modem_inputs(UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI);
  EXPECT_EQ(iir(), UART_IIR_MSI);
  EXPECT_EQ(uart.read(UART_MSR), UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCTS | UART_MSR_DDSR);
  EXPECT_EQ(uart.read(UART_MSR), UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI);
  EXPECT_EQ(iir(), UART_IIR_NO_INT);

  uart.set_modem_inputs(UART_MSR_CTS | UART_MSR_DSR);  // ring ends: trailing edge
  EXPECT_EQ(uart.read(UART_MSR), UART_MSR_CTS | UART_MSR_DSR | UART_MSR_TERI);
}

TEST_F(UartTest, ReportsOneCauseAtATimeInPriorityOrder) {
  uart.write(UART_IER, UART_IER_RLSI | UART_IER_RDI | UART_IER_THRI | UART_IER_MSI);
  uart.set_modem_inputs(UART_MSR_DCD);
  uart.receive(0x10, true);
  // Each step removes the cause just reported with the read that clears it on the chip.
  EXPECT_EQ(iir(), UART_IIR_RLSI);
  uart.read(UART_LSR);
  EXPECT_EQ(iir(), UART_IIR_RDI);
  uart.read(UART_RX);
  EXPECT_EQ(iir(), UART_IIR_THRI);  // and clears it
  EXPECT_EQ(iir(), UART_IIR_MSI);
  uart.read(UART_MSR);
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
}

TEST_F(UartTest, ThrWriteClearsThrEmptyUntilTheHoldingRegisterEmptiesAgain) {
  uart.write(UART_IER, UART_IER_THRI);
  uart.write(UART_TX, 'A');  // straight into the idle shift register: THR empty again at once
  EXPECT_EQ(line.started, std::vector<uint8_t>{'A'});
  EXPECT_EQ(uart.read(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE);
  EXPECT_TRUE(uart.intr());

  uart.write(UART_TX, 'B');  // waits in THR behind A
  EXPECT_FALSE(uart.intr());
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
  EXPECT_EQ(uart.read(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), 0);
  EXPECT_EQ(line.started.size(), 1u);

  uart.shift_complete();  // A's stop bit ends: B moves on, THR is empty
  EXPECT_EQ(line.started, (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(iir(), UART_IIR_THRI);
  EXPECT_FALSE(uart.transmitter_empty());

  uart.shift_complete();
  EXPECT_TRUE(uart.transmitter_empty());
  EXPECT_EQ(uart.read(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE | UART_LSR_TEMT);
  EXPECT_EQ(iir(), UART_IIR_NO_INT) << "the last THR empty was already reported";
}

TEST_F(UartTest, EnablingThrEmptyWhileThrIsFullRaisesNothing) {
  uart.write(UART_TX, 'A');
  uart.write(UART_TX, 'B');
  uart.write(UART_IER, UART_IER_THRI);
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
  uart.shift_complete();
  EXPECT_EQ(iir(), UART_IIR_THRI);
}

// Whether the shift register is idle or still sending, an empty THR is what counts: a driver kicks
// its transmitter by enabling the interrupt again.
TEST_F(UartTest, EnablingThrEmptyWhileThrIsEmptyRaisesItAtOnce) {
  uart.write(UART_IER, UART_IER_THRI);
  EXPECT_EQ(iir(), UART_IIR_THRI) << "transmitter idle";

  uart.write(UART_TX, 'A');
  EXPECT_EQ(iir(), UART_IIR_THRI);  // A went on into the shift register; this read takes the report
  EXPECT_EQ(iir(), UART_IIR_NO_INT);
  EXPECT_EQ(uart.read(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE);
  uart.write(UART_IER, 0);
  uart.write(UART_IER, UART_IER_THRI);
  EXPECT_EQ(iir(), UART_IIR_THRI) << "shift register still sending";
}

TEST_F(UartTest, DivisorLatchSitsBehindLcrBit7) {
  uart.write(UART_IER, UART_IER_RDI);
  uart.write(UART_LCR, UART_LCR_WLEN8 | UART_LCR_DLAB);
  uart.write(UART_DLL, 0x0C);
  uart.write(UART_DLM, 0x00);
  EXPECT_EQ(uart.read(UART_DLL), 0x0C);
  EXPECT_EQ(uart.read(UART_DLM), 0x00);
  EXPECT_TRUE(line.started.empty()) << "the latch write is no byte to send";
  EXPECT_EQ(uart.divisor(), 12);

  uart.write(UART_LCR, UART_LCR_WLEN8);
  EXPECT_EQ(uart.read(UART_IER), UART_IER_RDI) << "IER kept its value behind the latch";
  uart.write(UART_TX, 0x5A);
  EXPECT_EQ(line.started, std::vector<uint8_t>{0x5A});
  EXPECT_EQ(uart.divisor(), 12);
}

TEST_F(UartTest, FifoControlWritesLeaveTheChipWithoutFifo) {
  uart.write(UART_FCR, 0xC7);  // enable and reset FIFOs, trigger 14: not on this chip
  EXPECT_EQ(iir(), UART_IIR_NO_INT) << "IIR bits 6-7 stay clear";
  uart.write(UART_SCR, 0xA5);
  EXPECT_EQ(uart.read(UART_SCR), 0xA5);
}

TEST_F(UartTest, CharacterTimeComesFromDivisorAndFrame) {
  struct Case {
    uint8_t lcr;
    uint16_t divisor;
    uint32_t bits;
    uint64_t ns;
  };
  const Case cases[] = {
      {UART_LCR_WLEN8, 1, 10, 86805},     // 8N1 at 115200
      {UART_LCR_WLEN8, 2, 10, 173611},    // 57600
      {UART_LCR_WLEN8, 12, 10, 1041666},  // 9600
      {UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_STOP, 1, 12, 104166},
      {0x02 | UART_LCR_PARITY, 12, 10, 1041666},  // 7E1
      {UART_LCR_STOP, 1, 8, 65104},               // 5 data bits, 1.5 stop bits: 7.5 bit times (8 whole)
  };
  for (const Case& c : cases) {
    uart.write(UART_LCR, c.lcr);
    set_divisor(c.divisor);
    EXPECT_EQ(uart.bits_per_character(), c.bits) << "lcr " << int(c.lcr);
    EXPECT_EQ(uart.character_time_ns(), c.ns) << "lcr " << int(c.lcr) << " divisor " << c.divisor;
  }
}

TEST_F(UartTest, Out2GatesTheIrqOutput) {
  uart.write(UART_IER, UART_IER_THRI);
  EXPECT_TRUE(uart.intr());
  uart.write(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
  EXPECT_FALSE(uart.irq_output());
  uart.write(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  EXPECT_TRUE(uart.irq_output());
  EXPECT_EQ(uart.read(UART_MCR), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
}

}  // namespace
