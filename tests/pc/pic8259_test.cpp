// The 8259A model through its ports and input lines: mask, priority, EOI, in-service blocking and
// the edge-triggered request.
#include <gtest/gtest.h>

#include "platform/pc/pc.h"
#include "platform/pc_ports.h"

namespace {

// Each test starts with the mask at 0x00, so all eight IRQ lines are unmasked unless a test masks
// them again.
struct PicTest : ::testing::Test {
  pc::Pic8259 pic;
  void SetUp() override { pic.write(PIC_MASK, 0x00); }
  // Raises the line and drops it at once: the request lasts only while the line is high.
  void pulse(uint8_t irq) {
    pic.set_line(irq, true);
    pic.set_line(irq, false);
  }
  void eoi() { pic.write(PIC_COMMAND, PIC_EOI); }
};

TEST_F(PicTest, MaskedRequestWaitsInIrrUntilUnmasked) {
  pic.write(PIC_MASK, 0x08);
  EXPECT_EQ(pic.read(PIC_MASK), 0x08);
  pic.set_line(3, true);
  EXPECT_FALSE(pic.interrupt_pending());
  // Bit 3 is set: IRQ 3's request sits in IRR even though the mask holds it back.
  EXPECT_EQ(pic.read(PIC_COMMAND), 0x08) << "IRR is read by default";
  pic.write(PIC_MASK, 0x00);
  ASSERT_TRUE(pic.interrupt_pending());
  EXPECT_EQ(pic.acknowledge(), PIC_VECTOR_BASE + 3);
}

TEST_F(PicTest, LowerIrqFirstAndNothingAtOrBelowAnInServiceLevel) {
  pic.set_line(3, true);
  pic.set_line(4, true);
  pic.set_line(0, true);
  // IRQ 0 is taken first because a lower IRQ number has the higher priority.
  EXPECT_EQ(pic.acknowledge(), PIC_VECTOR_BASE + 0);
  EXPECT_FALSE(pic.interrupt_pending()) << "IRQ 0 in service blocks 3 and 4";
  eoi();
  EXPECT_EQ(pic.acknowledge(), PIC_VECTOR_BASE + 3);
  EXPECT_FALSE(pic.interrupt_pending()) << "IRQ 3 in service blocks 4";

  pic.set_line(1, true);  // above the level in service: nests
  ASSERT_TRUE(pic.interrupt_pending());
  EXPECT_EQ(pic.acknowledge(), PIC_VECTOR_BASE + 1);
  // Once IRQ 1 is acknowledged while IRQ 3 is still in service, ISR holds bits 1 and 3, which is
  // 0x0A.
  pic.write(PIC_COMMAND, 0x0B);  // OCW3: read ISR
  EXPECT_EQ(pic.read(PIC_COMMAND), 0x0A);

  eoi();  // non-specific: ends the highest level, IRQ 1
  EXPECT_EQ(pic.read(PIC_COMMAND), 0x08);
  EXPECT_FALSE(pic.interrupt_pending());
  eoi();
  // The second EOI ends IRQ 3, so the pending IRQ 4 is no longer blocked.
  EXPECT_EQ(pic.acknowledge(), PIC_VECTOR_BASE + 4);
}

TEST_F(PicTest, EdgeTriggered) {
  pic.set_line(3, true);
  EXPECT_EQ(pic.acknowledge(), PIC_VECTOR_BASE + 3);
  eoi();
  EXPECT_FALSE(pic.interrupt_pending()) << "a line held high requests once";
  // The line is still high from the first set_line, so this is no new rising edge.
  pic.set_line(3, true);
  EXPECT_FALSE(pic.interrupt_pending());
  pic.set_line(3, false);
  pic.set_line(3, true);
  EXPECT_TRUE(pic.interrupt_pending()) << "a new rising edge requests again";
}

TEST_F(PicTest, RequestWithdrawnBeforeAcknowledgeIsDropped) {
  pic.write(PIC_MASK, 0xFF);
  // The line rises and falls while masked, so nothing is left in IRR once the mask opens.
  pulse(4);
  pic.write(PIC_MASK, 0x00);
  EXPECT_FALSE(pic.interrupt_pending());
  EXPECT_EQ(pic.read(PIC_COMMAND), 0x00);
}

}  // namespace
