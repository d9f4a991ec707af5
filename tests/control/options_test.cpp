/*
 * Drives parse_option over command lines and checks both the status it returns and every setting
 * it leaves. Each case starts from options_reset, feeds its arguments in order until one returns
 * anything but ST_CONTINUE, then compares that status and a snapshot of port_settings, verbose and
 * skip_confirmation with the expected Settings. Expected values are built from DEFAULTS by
 * with_port and with_rate, so each case names only the fields it changes.
 */
#include "control/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// Flat copy of every field the parser writes, so the defaulted == compares all seven at once and a
// mismatch prints through the operator<< below.
struct Settings {
  uint8_t com_port;
  uint8_t irq;
  uint16_t base_address;
  uint8_t divisor;
  int16_t rate_hundreds;
  int16_t verbose;
  int16_t skip_confirmation;
  bool operator==(const Settings&) const = default;
};

// Prints the base in hex and switches back to decimal for the rest; the rate is held in hundreds,
// so 576 prints as rate 57600.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
  return os << "COM " << int(s.com_port) << ", IRQ " << int(s.irq) << ", base 0x" << std::hex
            << s.base_address << std::dec << ", divisor " << int(s.divisor) << ", rate " << s.rate_hundreds
            << "00, verbose " << s.verbose << ", skip " << s.skip_confirmation;
}

// Snapshot of the parser's state after a case; the values must follow Settings' field order, since
// brace initialisation assigns by position.
Settings current() {
  return {port_settings.com_port,      port_settings.irq, port_settings.base_address, port_settings.divisor,
          port_settings.rate_hundreds, verbose,           skip_confirmation};
}

// What options_reset leaves: COM 2 on IRQ 3 at 0x2F8, divisor 2 with rate 576 hundreds, verbose on
// and confirmation not skipped; the empty command line expects exactly this.
constexpr Settings DEFAULTS = {2, 3, 0x2F8, 2, 576, 1, 0};

// Expected state after port options, everything else at DEFAULTS; for example, /C=1 expects
// with_port(1, 4, 0x3F8).
Settings with_port(uint8_t com, uint8_t irq, uint16_t base) {
  Settings s = DEFAULTS;
  s.com_port = com;
  s.irq = irq;
  s.base_address = base;
  return s;
}

// Expected state after /B; in every accepted case divisor times rate_hundreds is 1152, for example
// 12 × 96 for 9600 and 1 × 1152 for 115200.
Settings with_rate(uint8_t divisor, int16_t hundreds) {
  Settings s = DEFAULTS;
  s.divisor = divisor;
  s.rate_hundreds = hundreds;
  return s;
}

struct OptionCase {
  std::vector<const char*> arguments;  // parsed in order until one is not accepted
  StatusCode result;                   // of the last one parsed
  Settings settings;
};

// Lets gtest name a failing case by its command line, with the arguments separated by spaces; the
// empty case prints nothing.
std::ostream& operator<<(std::ostream& os, const OptionCase& c) {
  for (const char* argument : c.arguments) os << argument << ' ';
  return os;
}

class Options : public testing::TestWithParam<OptionCase> {
 protected:
  // Runs before each case, so no setting from an earlier case carries into the next.
  void SetUp() override { options_reset(); }
};

TEST_P(Options, FillSettingsInCommandLineOrder) {
  const OptionCase& c = GetParam();
  // Starts at ST_CONTINUE so that an empty argument list counts as accepted and must leave
  // DEFAULTS.
  StatusCode result = ST_CONTINUE;
  for (const char* argument : c.arguments) {
    result = parse_option(argument);
    // Later arguments are left unparsed, which refused cases such as /c=1 /x /c=3 rely on.
    if (result != ST_CONTINUE) break;
  }
  EXPECT_EQ(result, c.result);
  // Compares every field, so a setting that a refusing option wrote before returning, as /I and /A
  // do, must appear in the expected value.
  EXPECT_EQ(current(), c.settings);
}

// Every case here ends in ST_CONTINUE. For example, /c=3 then /i=2 keeps COM 3's base 0x3E8 but
// marks the port COM_CUSTOM with IRQ 2, while the reverse order gives COM 3 with its own IRQ 4.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Options,
    testing::Values(OptionCase{{}, ST_CONTINUE, DEFAULTS},
                    OptionCase{{"/C=1"}, ST_CONTINUE, with_port(1, 4, 0x3F8)},
                    OptionCase{{"/c=4"}, ST_CONTINUE, with_port(4, 3, 0x2E8)},
                    OptionCase{{"/c=12"}, ST_CONTINUE, with_port(1, 4, 0x3F8)},
                    OptionCase{{"/b=9600"}, ST_CONTINUE, with_rate(12, 96)},
                    OptionCase{{"/B=96xyz"}, ST_CONTINUE, with_rate(12, 96)},
                    OptionCase{{"/b=19200"}, ST_CONTINUE, with_rate(6, 192)},
                    OptionCase{{"/b=38400"}, ST_CONTINUE, with_rate(3, 384)},
                    OptionCase{{"/b=115200"}, ST_CONTINUE, with_rate(1, 1152)},
                    OptionCase{{"/b=9600", "/b=57"}, ST_CONTINUE, with_rate(2, 576)},
                    OptionCase{{"/i=2"}, ST_CONTINUE, with_port(COM_CUSTOM, 2, 0x2F8)},
                    OptionCase{{"/I=7"}, ST_CONTINUE, with_port(COM_CUSTOM, 7, 0x2F8)},
                    OptionCase{{"/a=3F8"}, ST_CONTINUE, with_port(COM_CUSTOM, 3, 0x3F8)},
                    OptionCase{{"/A=3f8"}, ST_CONTINUE, with_port(COM_CUSTOM, 3, 0x3F8)},
                    // Five to eight digits: the low 16 bits, its last four digits.
                    OptionCase{{"/a=12345"}, ST_CONTINUE, with_port(COM_CUSTOM, 3, 0x2345)},
                    OptionCase{{"/a=ABCDEF01"}, ST_CONTINUE, with_port(COM_CUSTOM, 3, 0xEF01)},
                    OptionCase{{"/a=123456789"}, ST_CONTINUE, with_port(COM_CUSTOM, 3, 0x6789)},
                    // An empty value passes, marks the port custom and keeps the base.
                    OptionCase{{"/c=1", "/a="}, ST_CONTINUE, with_port(COM_CUSTOM, 4, 0x3F8)},
                    OptionCase{{"/Pxyz"}, ST_CONTINUE, {2, 3, 0x2F8, 2, 576, 1, 1}},
                    OptionCase{{"/q1"}, ST_CONTINUE, {2, 3, 0x2F8, 2, 576, 0, 0}},
                    // Later options override earlier ones field by field.
                    OptionCase{{"/c=3", "/i=2"}, ST_CONTINUE, with_port(COM_CUSTOM, 2, 0x3E8)},
                    OptionCase{{"/i=2", "/c=3"}, ST_CONTINUE, with_port(3, 4, 0x3E8)},
                    OptionCase{{"/a=100", "/c=2"}, ST_CONTINUE, with_port(2, 3, 0x2F8)},
                    OptionCase{
                        {"/i=5", "/a=3e8", "/b=19"}, ST_CONTINUE, {COM_CUSTOM, 5, 0x3E8, 6, 192, 1, 0}}));

// Each case ends with the listed error status; those expecting DEFAULTS show that the refusing
// option changed nothing before returning.
INSTANTIATE_TEST_SUITE_P(
    Refused, Options,
    testing::Values(OptionCase{{"/"}, ST_BAD_OPTION, DEFAULTS}, OptionCase{{"c=1"}, ST_BAD_OPTION, DEFAULTS},
                    OptionCase{{"-c=1"}, ST_BAD_OPTION, DEFAULTS},
                    OptionCase{{"/x"}, ST_BAD_OPTION, DEFAULTS}, OptionCase{{""}, ST_BAD_OPTION, DEFAULTS},
                    OptionCase{{"/c=5"}, ST_BAD_PORT, DEFAULTS}, OptionCase{{"/c="}, ST_BAD_PORT, DEFAULTS},
                    OptionCase{{"/c"}, ST_C_SYNTAX, DEFAULTS}, OptionCase{{"/c1"}, ST_C_SYNTAX, DEFAULTS},
                    OptionCase{{"/b=1200"}, ST_BAD_RATE, DEFAULTS},
                    OptionCase{{"/b=9"}, ST_BAD_RATE, DEFAULTS}, OptionCase{{"/b="}, ST_BAD_RATE, DEFAULTS},
                    OptionCase{{"/b"}, ST_B_SYNTAX, DEFAULTS}, OptionCase{{"/b:9600"}, ST_B_SYNTAX, DEFAULTS},
                    // /I marks the port custom before it looks at its value.
                    OptionCase{{"/i=6"}, ST_BAD_IRQ, with_port(COM_CUSTOM, 3, 0x2F8)},
                    OptionCase{{"/i=1"}, ST_BAD_IRQ, with_port(COM_CUSTOM, 3, 0x2F8)},
                    OptionCase{{"/i"}, ST_I_SYNTAX, with_port(COM_CUSTOM, 3, 0x2F8)},
                    // /A moves the base to the leading digits even when it refuses the value.
                    OptionCase{{"/a=3g8"}, ST_NOT_HEX, with_port(COM_CUSTOM, 3, 0x003)},
                    OptionCase{{"/a=g"}, ST_NOT_HEX, with_port(COM_CUSTOM, 3, 0x2F8)},
                    OptionCase{{"/a"}, ST_A_SYNTAX, DEFAULTS},
                    // A refusal leaves what came before it; what comes after is not examined.
                    OptionCase{{"/c=4", "/c=9"}, ST_BAD_PORT, with_port(4, 3, 0x2E8)},
                    OptionCase{{"/c=1", "/x", "/c=3"}, ST_BAD_OPTION, with_port(1, 4, 0x3F8)},
                    OptionCase{{"/q", "/x"}, ST_BAD_OPTION, {2, 3, 0x2F8, 2, 576, 0, 0}}));

}  // namespace
