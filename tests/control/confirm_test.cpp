/*
 * Runs confirm_settings on a simulated machine with the keys typed in advance, and checks the
 * returned status, the exact settings printout on standard output, and what was echoed on the
 * screen. The confirm helper resets and parses the options before each run, so every case starts
 * from the defaults.
 */
#include "control/confirm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/options.h"
#include "platform/sim/sim_machine.h"

namespace {

struct Confirmation {
  StatusCode result;
  std::string out;     // standard output
  std::string echoed;  // what was echoed on the screen
};

// Sets the options, types the keys (then ends the input when asked) and runs the confirmation.
Confirmation confirm(const std::vector<const char*>& options, const std::string& keys,
                     bool end_of_input = false) {
  // Without this reset, options parsed by an earlier call would carry over into this printout.
  options_reset();
  for (const char* option : options) EXPECT_EQ(parse_option(option), ST_CONTINUE) << option;
  sim::SimMachine machine;
  machine.type_keys(keys);
  if (end_of_input) machine.close_input();
  StatusCode result = 0;
  machine.run([&] {
    result = confirm_settings();
    return 0;
  });
  return {result, machine.out(), machine.screen().echoed};
}

// The COM and IRQ values carry their own leading blank, and the address is passed as it is shown
// after "0x", padded to three columns when shorter, such as "  2" for /a=2.
std::string printout(const std::string& com, const std::string& irq, const std::string& base,
                     const std::string& rate) {
  return "\n\nCurrent Settings :\n\n"
         "  COM Port   :" +
         com +
         "\n"
         "  IRQ Number :" +
         irq +
         "\n"
         "  Base Addr  : 0x" +
         base +
         "\n"
         "  Bit Rate   : " +
         rate +
         " bps\n\n"
         "DOWNLOAD USING THESE SETTINGS? (Y/N) : \n";
}

TEST(ConfirmSettings, DefaultsAndYesAfterIgnoredKeys) {
  const Confirmation c = confirm({},
                                 "x\r\x1b"
                                 "5y");
  EXPECT_EQ(c.result, ST_PROCEED);
  EXPECT_EQ(c.out, printout(" 2", " 3", "2F8", "57600"));
  // The keys x, Enter, Escape and 5 are not answers and echo nothing; the first y ends the prompt.
  EXPECT_EQ(c.echoed, "Y");  // only the answer, in upper case
}

TEST(ConfirmSettings, CustomPortAndLowerCaseNo) {
  const Confirmation c = confirm({"/a=2", "/i=7", "/b=115200"}, "n");
  EXPECT_EQ(c.result, ST_USER_ABORT);
  EXPECT_EQ(c.out, printout(" CUSTOM", " 7", "  2", "115200"));
  EXPECT_EQ(c.echoed, "N");
}

TEST(ConfirmSettings, AddressInUpperCaseHexAndOtherRates) {
  // A hex /a alone gives a custom port with the default IRQ 3, while /c=1 brings its own address
  // 3F8 and IRQ 4.
  EXPECT_EQ(confirm({"/a=abcd", "/b=9600"}, "Y").out, printout(" CUSTOM", " 3", "ABCD", "9600"));
  EXPECT_EQ(confirm({"/c=1", "/b=19200"}, "Y").out, printout(" 1", " 4", "3F8", "19200"));
}

TEST(ConfirmSettings, EndOfInputReadsAsNo) {
  // q is not an answer; once the input has ended the prompt takes it as N and the run aborts.
  const Confirmation c = confirm({}, "q", true);
  EXPECT_EQ(c.result, ST_USER_ABORT);
  EXPECT_EQ(c.echoed, "N");
}

}  // namespace
