/*
 * Checks the text report_status prints for each status value, and what show_usage and parse_option
 * do with /?. Output is captured by creating a sim::SimMachine before the call and reading its
 * out() afterwards. Each check uses a fresh machine, so text never accumulates across cases.
 * Expected texts are compared whole, with the shared ones taken from texts::USAGE and
 * texts::UNKNOWN_MESSAGE.
 */
#include "control/status.h"

#include <gtest/gtest.h>

#include <string>

#include "control/options.h"
#include "tests/support/program_texts.h"
#include "platform/sim/sim_machine.h"

namespace {

using texts::UNKNOWN_MESSAGE;
using texts::USAGE;

// Runs one report_status call against its own SimMachine and returns everything it printed, so
// each case compares the complete output, line ends included.
std::string report(StatusCode code) {
  sim::SimMachine machine;
  report_status(code);
  return machine.out();
}

// One status value and the exact output expected for it; values without a text of their own expect
// UNKNOWN_MESSAGE.
struct MessageCase {
  StatusCode code;
  std::string expected;
};

class ReportStatus : public testing::TestWithParam<MessageCase> {};

// An exact match: a missing or extra line end, as with code 21's unterminated erase line, fails
// the case.
TEST_P(ReportStatus, PrintsTheMessageOfItsValue) { EXPECT_EQ(report(GetParam().code), GetParam().expected); }

// Error lines print two spaces, then ERROR and the value in two digits, as in ERROR(04). Code 1
// appends the usage text, and code 30 adds a second line, Program terminated.
INSTANTIATE_TEST_SUITE_P(
    EveryMessage, ReportStatus,
    testing::Values(MessageCase{1, "Download Aborted by User\n" + USAGE}, MessageCase{3, " OK\n"},
                    MessageCase{4, "  ERROR(04) Unknown parameter in command line\n"},
                    MessageCase{5, "  ERROR(05) Non Hexidecimal number\n"},
                    MessageCase{6, "  ERROR(06) Syntax error in /A\n"},
                    MessageCase{7, "  ERROR(07) Unsupported bit rate\n"},
                    MessageCase{8, "  ERROR(08) Syntax error in /B\n"},
                    MessageCase{9, "  ERROR(09) Unsupported COM port\n"},
                    MessageCase{10, "  ERROR(10) Syntax error in /C\n"},
                    MessageCase{11, "  ERROR(11) Unsupported IRQ number\n"},
                    MessageCase{12, "  ERROR(12) Syntax error in /I\n"},
                    MessageCase{13, "  ERROR(13) Modem not responding\n"},
                    MessageCase{14, "  Handshake complete\n"},
                    MessageCase{15, "  ERROR(15) Handshake failed\n"},
                    MessageCase{16, "  ERROR(16) Modem platform not compatible with MFW\n"},
                    MessageCase{18, "  ERROR(18) Modem target country not compatible with MFW\n"},
                    MessageCase{20, "  Modem reports successful download!\n"},
                    MessageCase{21, "  Erasing *FLASH* memory"},  // no line end: the dots follow on the line
                    MessageCase{22, "  Erasure complete!\n"}, MessageCase{23, "  Looking for modem\n"},
                    MessageCase{24, "  ERROR(24) Modem reports bad line checksum\n"},
                    MessageCase{25, "  ERROR(25) Modem reports bad CRC\n"},
                    MessageCase{26, "  ERROR(26) Modem reports inter-gap timeout\n"},
                    MessageCase{27, "  ERROR(27) Modem reports block erase error\n"},
                    MessageCase{28, "  ERROR(28) Modem reports write error\n"},
                    MessageCase{29, "  ERROR(29) Modem reports bad programming voltage\n"},
                    MessageCase{30, "  ERROR(30) Modem code is corrupted\nProgram terminated\n"}));

// Values without a text of their own all print the fixed number 31, never their own.
INSTANTIATE_TEST_SUITE_P(WithoutMessage, ReportStatus,
                         testing::Values(MessageCase{0, UNKNOWN_MESSAGE}, MessageCase{2, UNKNOWN_MESSAGE},
                                         MessageCase{17, UNKNOWN_MESSAGE}, MessageCase{19, UNKNOWN_MESSAGE},
                                         MessageCase{31, UNKNOWN_MESSAGE}, MessageCase{32, UNKNOWN_MESSAGE},
                                         MessageCase{33, UNKNOWN_MESSAGE}, MessageCase{127, UNKNOWN_MESSAGE},
                                         MessageCase{-1, UNKNOWN_MESSAGE}, MessageCase{-128, UNKNOWN_MESSAGE},
                                         MessageCase{status_from_byte(0xE2), UNKNOWN_MESSAGE}));

// show_usage prints USAGE and returns ST_DONE rather than an error status.
TEST(ShowUsage, PrintsTheUsageTextAndEndsTheRun) {
  sim::SimMachine machine;
  EXPECT_EQ(show_usage(), ST_DONE);
  EXPECT_EQ(machine.out(), USAGE);
}

TEST(ParseOption, QuestionMarkShowsUsageWhateverFollowsIt) {
  // Only the /? prefix matters: anything after it, even a second ?, still shows usage and returns
  // ST_DONE. A fresh machine per argument keeps each output separate.
  for (const char* argument : {"/?", "/?xyz", "/??"}) {
    sim::SimMachine machine;
    EXPECT_EQ(parse_option(argument), ST_DONE) << argument;
    EXPECT_EQ(machine.out(), USAGE) << argument;
  }
}

}  // namespace
