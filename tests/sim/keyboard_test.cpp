// Scripted keys through the keyboard controller and the BIOS keyboard interrupt into the key buffer.
#include <gtest/gtest.h>

#include "tests/sim/sim_test_support.h"

namespace {

using sim::SimMachine;

TEST(SimKeyboard, KeysReachTheBufferThroughTheBiosHandlerInOrder) {
  SimMachine machine;
  machine.type_keys("YN");
  EXPECT_FALSE(key_available());
  // Running to the current time serves the keyboard interrupt that is already pending without
  // advancing the clock.
  machine.run_until(machine.now());  // the first key: IRQ 1 at once
  EXPECT_TRUE(key_available());
  EXPECT_EQ(machine.pc().kbc.obf, false) << "the BIOS took it from port 0x60";
  EXPECT_EQ(read_key(), 'Y');
  // 'N' is still in the controller at this point, so this call blocks until the simulation
  // delivers it.
  EXPECT_EQ(read_key(), 'N') << "read_key waits for the second";
  EXPECT_FALSE(key_available());
}

TEST(SimKeyboard, KeyStaysInTheControllerWhileInterruptsAreOff) {
  SimMachine machine;
  interrupts_off();
  machine.type_keys("a");
  machine.run_until(machine.now());
  EXPECT_EQ(port_in(KBC_STATUS) & KBC_STATUS_OBF, KBC_STATUS_OBF);
  EXPECT_FALSE(key_available());
  interrupts_on();
  // Turning interrupts back on delivers the held IRQ 1 at once, so the BIOS has emptied the
  // controller before the next status read.
  EXPECT_EQ(port_in(KBC_STATUS) & KBC_STATUS_OBF, 0);
  EXPECT_TRUE(key_available());
}

TEST(SimKeyboard, ReadKeyGivesNOnceInputIsClosedAndUsedUp) {
  SimMachine machine;
  machine.type_keys("x");
  // Closing the input does not hide keys already typed: input_closed turns true only once 'x' is
  // used up, and from then on read_key answers 'N'.
  machine.close_input();
  EXPECT_FALSE(machine.input_closed()) << "a typed key is still coming";
  EXPECT_EQ(read_key(), 'x');
  EXPECT_TRUE(machine.input_closed());
  EXPECT_EQ(read_key(), 'N');
}

TEST(SimKeyboard, ReplacedKeyboardVectorSeesEveryKeyAndTheBufferNone) {
  SimMachine machine;
  static int discarded = 0;
  discarded = 0;
  // The lambda captures nothing, so it converts to the vector's function type; that is why
  // discarded is static. It reads the data port only when OBF is set, but it ends the interrupt
  // every time.
  write_vector(VECTOR_KEYBOARD, [] {
    if (port_in(KBC_STATUS) & KBC_STATUS_OBF) {
      port_in(KBC_DATA);
      ++discarded;
    }
    port_out(PIC_COMMAND, PIC_EOI);
  });
  machine.type_keys("abc");
  machine.run_until(sim::NS_PER_SECOND);
  EXPECT_EQ(discarded, 3);
  EXPECT_FALSE(key_available());
}

}  // namespace
