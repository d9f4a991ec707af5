// Names shown on the terminal: control characters escaped, every other character as it is.
#include "platform/shown_name.h"

#include <gtest/gtest.h>

namespace {

// Control bytes 0x00–0x1F and 0x7F, C1 controls in their two-byte UTF-8 form, and every byte of a
// cut, overlong, surrogate or out-of-range sequence become \xHH with upper-case hex. Well-formed
// UTF-8 stays as is, so "\xc2\x9f" is escaped but the following "\xc2\xa0" is kept.
TEST(ShownName, EscapesEveryControlCharacterAndNothingElse) {
  const struct {
    const char* name;
    std::string given, shown;
  } cases[] = {
      {"a plain path", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
      {"a line feed and a forged line", "/dev/x\nmfw: done", "/dev/x\\x0Amfw: done"},
      {"an escape sequence", "\x1b[2J", "\\x1B[2J"},
      {"carriage return, tab, DEL", "a\rb\tc\x7f", "a\\x0Db\\x09c\\x7F"},
      {"the first and last C0", std::string("\0\x1f", 2), "\\x00\\x1F"},
      {"space and tilde stay", " ~", " ~"},
      {"UTF-8 letters stay", "caf\xc3\xa9 \xd0\x94", "caf\xc3\xa9 \xd0\x94"},
      {"three and four bytes stay", "\xe2\x82\xac\xf0\x9f\x93\x9e", "\xe2\x82\xac\xf0\x9f\x93\x9e"},
      {"C1 in UTF-8", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\xC2\\x80\\xC2\\x9B\\xC2\\x9F\xc2\xa0"},
      {"a lone CSI byte",
       "a\x9b"
       "2J",
       "a\\x9B2J"},
      {"a cut character", "\xe2\x82", "\\xE2\\x82"},
      {"an overlong form", "\xc0\x8a", "\\xC0\\x8A"},
      {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since one test body runs all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::shown_name(c.given), c.shown);
  }
}

}  // namespace
