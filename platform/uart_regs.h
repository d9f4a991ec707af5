// 8250/16450 UART registers, as offsets from the port's base address. Shared by the driver in
// serial/ and the device model in platform/pc/, so the two cannot drift apart.
#pragma once

#include <cstdint>

constexpr uint8_t UART_RX = 0;   // In:  receive buffer (DLAB = 0)
constexpr uint8_t UART_TX = 0;   // Out: transmit holding register (DLAB = 0)
constexpr uint8_t UART_DLL = 0;  // Out: divisor latch low (DLAB = 1)
constexpr uint8_t UART_DLM = 1;  // Out: divisor latch high (DLAB = 1)

constexpr uint8_t UART_IER = 1;          // Out: interrupt enable register
constexpr uint8_t UART_IER_RDI = 0x01;   //   received data available
constexpr uint8_t UART_IER_THRI = 0x02;  //   transmit holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  //   receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   //   modem status

constexpr uint8_t UART_IIR = 2;            // In:  interrupt identification register
constexpr uint8_t UART_IIR_NO_INT = 0x01;  //   no interrupt pending
constexpr uint8_t UART_IIR_ID = 0x06;      //   mask for the interrupt id
constexpr uint8_t UART_IIR_MSI = 0x00;     //   modem status
constexpr uint8_t UART_IIR_THRI = 0x02;    //   transmitter holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;     //   receiver data available
constexpr uint8_t UART_IIR_RLSI = 0x06;    //   receiver line status

constexpr uint8_t UART_FCR = 2;  // Out: FIFO control register (no FIFO on the 8250/16450)

constexpr uint8_t UART_LCR = 3;               // Out: line control register
constexpr uint8_t UART_LCR_DLAB = 0x80;       //   divisor latch access bit
constexpr uint8_t UART_LCR_SBC = 0x40;        //   set break control
constexpr uint8_t UART_LCR_PARITY = 0x08;     //   parity enable
constexpr uint8_t UART_LCR_STOP = 0x04;       //   2 stop bits (1.5 with 5 data bits)
constexpr uint8_t UART_LCR_WLEN_MASK = 0x03;  // word length - 5
constexpr uint8_t UART_LCR_WLEN8 = 0x03;

constexpr uint8_t UART_MCR = 4;  // Out: modem control register
constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;  //   on PC adapters: connects INTR to the IRQ line
constexpr uint8_t UART_MCR_LOOP = 0x10;

constexpr uint8_t UART_LSR = 5;          // In:  line status register
constexpr uint8_t UART_LSR_DR = 0x01;    //   receiver data ready
constexpr uint8_t UART_LSR_OE = 0x02;    //   overrun error
constexpr uint8_t UART_LSR_PE = 0x04;    //   parity error
constexpr uint8_t UART_LSR_FE = 0x08;    //   frame error
constexpr uint8_t UART_LSR_BI = 0x10;    //   break interrupt
constexpr uint8_t UART_LSR_THRE = 0x20;  //   transmit holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  //   transmitter empty (holding and shift register)

constexpr uint8_t UART_MSR = 6;  // In:  modem status register
constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;

constexpr uint8_t UART_SCR = 7;  // scratch register (16450)

constexpr uint32_t UART_CLOCK_RATE = 115200;  // bit/s at divisor 1 (1.8432 MHz / 16)

// The bit rate a divisor gives (a divisor of 0 has none the line could use).
constexpr uint32_t bit_rate(uint16_t divisor) { return divisor ? UART_CLOCK_RATE / divisor : 0; }

// One character on the line: `half_bits` half bit times (twice start + data + parity + stop, so
// that 1.5 stop bits count) at UART_CLOCK_RATE / divisor bit/s. A divisor of 0 counts as 65536 on
// the chip's 16-bit divider. The one formula of the model, the machines and the modem peers.
constexpr uint64_t character_time(uint16_t divisor, uint32_t half_bits = 2 * 10) {
  const uint64_t div = divisor ? divisor : 65536u;
  return half_bits * div * 1000000000ull / (2ull * UART_CLOCK_RATE);  // ns
}

// Software flow control on the line, as the driver and every modem peer take it.
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
