#include <gtest/gtest.h>

#include <vector>

#include "link_fixture.h"
#include "platform/pc_ports.h"

namespace {

void other_serial_handler() {}
void other_tick_handler() {}

using SerialOpen = LinkFixture;

TEST_F(SerialOpen, ProgramsTheUartRegisterByRegister) {
  start(0x3F8, 4, 2);
  m().log_ports(true);
  program([] { serial_open(); });

  // Every access, reads included, up to the end of interrupt that ends serial_open.
  expect_log_begins({{false, 0x3F8, 0},    // RBR, discarded
                     {true, 0x3F9, 0x03},  // IER: received data, THR empty
                     {false, 0x3F9, 0},    // IER read back
                     {false, 0x3FA, 0},    // IIR, discarded
                     {true, 0x3FA, 0x00},  // FCR: no FIFOs
                     {false, 0x3FB, 0},    // LCR held
                     {true, 0x3FB, 0x80},  // latch open
                     {true, 0x3F8, 0x02},  // DLL
                     {true, 0x3F9, 0x00},  // DLM
                     {true, 0x3FB, 0x00},  // LCR as held
                     {true, 0x3FB, 0x03},  // 8N1
                     {true, 0x3FC, 0x0B},  // DTR, RTS, OUT2
                     {false, 0x3FC, 0},    // MCR read back
                     {false, 0x3FD, 0},    // LSR, discarded
                     {false, 0x3FE, 0},    // MSR, discarded
                     {false, 0x21, 0},     // the mask ...
                     {true, 0x21, 0xA8},   // ... with IRQ 4 cleared
                     {true, 0x20, 0x20}},  // end of interrupt
                    false);
  EXPECT_EQ(m().pc().vectors[0x0C].load(), serial_handler);
  EXPECT_EQ(m().pc().vectors[VECTOR_USER_TICK].load(), tick_handler);
  EXPECT_TRUE(m().interrupt_flag());
  EXPECT_EQ(m().pc_divisor(), 2);
}

// The IRQ's mask bit and both vectors, before, while and after the link is open.
struct MaskCase {
  uint8_t irq;
  uint8_t mask_before;
  uint8_t mask_open;
  uint8_t mask_after;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << "irq " << int{c.irq} << " mask " << int{c.mask_before};
}

class SerialOpenClose : public LinkFixture, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(SerialOpenClose, TouchesOnlyItsMaskBitAndRestoresBothVectors) {
  const MaskCase c = GetParam();
  start(0x2F8, c.irq, 2);
  const uint8_t vector = static_cast<uint8_t>(PIC_VECTOR_BASE + c.irq);
  m().pc().pic.imr = c.mask_before;
  m().pc().vectors[vector].store(other_serial_handler);
  m().pc().vectors[VECTOR_USER_TICK].store(other_tick_handler);

  program([&] {
    serial_open();
    EXPECT_EQ(m().pc().pic.imr, c.mask_open);
    EXPECT_EQ(m().pc().vectors[vector].load(), serial_handler);
    EXPECT_EQ(m().pc().vectors[VECTOR_USER_TICK].load(), tick_handler);
    serial_close();
  });

  EXPECT_EQ(m().pc().pic.imr, c.mask_after);
  EXPECT_EQ(m().pc().vectors[vector].load(), other_serial_handler);
  EXPECT_EQ(m().pc().vectors[VECTOR_USER_TICK].load(), other_tick_handler);
  // The UART keeps its programming: interrupts enabled, DTR, RTS and OUT2 up.
  EXPECT_EQ(m().pc().uart.ier, 0x03);
  EXPECT_EQ(m().pc().uart.mcr, 0x0B);
  EXPECT_EQ(m().pc().uart.lcr, 0x03);
  EXPECT_TRUE(m().interrupt_flag());
}

INSTANTIATE_TEST_SUITE_P(
    Irqs, SerialOpenClose,
    ::testing::Values(MaskCase{7, 0x5A | 0x80, 0x5A, 0x5A | 0x80},  // other bits untouched
                      MaskCase{7, 0x25, 0x25, 0xA5},                // masked on close even if found clear
                      MaskCase{3, 0xB0, 0xB0, 0xB8},
                      MaskCase{2, 0xB8, 0xB8, 0xB8},    // the cascade: left unmasked as found
                      MaskCase{2, 0xBC, 0xB8, 0xBC}));  // ... or masked as found

using SerialSetDivisor = LinkFixture;

// Hands a byte to the UART while the divisor latch is open, as if it had just come off the line.
struct ByteDuringLatch : sim::LinePeer {
  sim::SimMachine* machine;
  bool injected = false;
  bool interrupts_on_in_latch = false;
  explicit ByteDuringLatch(sim::SimMachine* m) : machine(m) {}
  void byte_from_pc(uint8_t, uint16_t) override {}
  void pc_divisor_changed(uint16_t) override {
    // With interrupts on here the handler would read the latch as data and never see its byte.
    interrupts_on_in_latch |= machine->interrupt_flag();
    if (injected || machine->interrupt_flag()) return;
    injected = true;
    machine->pc().receive(0x5A);
  }
};

TEST_F(SerialSetDivisor, ChangesTheRateOnTheOpenLinkAndReceivesAByteArrivingMeanwhileOnce) {
  program([] { serial_open(); });
  ByteDuringLatch peer(&m());
  m().attach_peer(&peer);
  m().log_ports(true);

  program([] {
    port_settings.divisor = 12;
    serial_set_divisor();
  });

  const uint16_t base = port_settings.base_address;
  EXPECT_EQ(writes_to(base + 3), (std::vector<uint8_t>{0x83, 0x03}));
  EXPECT_EQ(writes_to(base), (std::vector<uint8_t>{0x0C}));
  EXPECT_EQ(writes_to(base + 1), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(m().pc().uart.lcr, 0x03);
  EXPECT_EQ(m().pc_divisor(), 12);
  EXPECT_TRUE(m().interrupt_flag());

  EXPECT_FALSE(peer.interrupts_on_in_latch);
  ASSERT_TRUE(peer.injected);  // and served after the latch had closed: as data, once
  uint8_t byte = 0;
  EXPECT_TRUE(serial_read(&byte));
  EXPECT_EQ(byte, 0x5A);
  EXPECT_FALSE(serial_read(&byte));
}

}  // namespace
