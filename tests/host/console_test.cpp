// The console on a Linux terminal: code page 437, buffering, ANSI screen operations and the
// keyboard's terminal modes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "host_support.h"
#include "platform/host/console.h"

using platform::Origin;

namespace {

struct ConsoleCase {
  const char* name;
  const char* locale;
  uint8_t byte;
  Origin origin;
  const char* shown;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class HostConsoleCodePage : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(HostConsoleCodePage, OwnTextIsShownInTheLocalesCodesetReceivedBytesRaw) {
  const ConsoleCase c = GetParam();
  host_test::Pipe out;
  setenv("LC_ALL", c.locale, 1);
  {
    host::Console console({-1, out.write_end, ""});
    console.write(&c.byte, 1, c.origin);
    console.flush();
  }
  unsetenv("LC_ALL");
  EXPECT_EQ(out.drain(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HostConsoleCodePage,
    ::testing::Values(ConsoleCase{"LightShade", "C.UTF-8", 0xB0, Origin::own_text, "\xE2\x96\x91"},
                      ConsoleCase{"FullBlock", "C.UTF-8", 0xDB, Origin::own_text, "\xE2\x96\x88"},
                      ConsoleCase{"Latin", "C.UTF-8", 0x81, Origin::own_text, "\xC3\xBC"},
                      ConsoleCase{"Ascii", "C.UTF-8", 0x41, Origin::own_text, "A"},
                      ConsoleCase{"ReceivedUnchanged", "C.UTF-8", 0xB0, Origin::received, "\xB0"},
                      ConsoleCase{"RawInTheCLocale", "C", 0xB0, Origin::own_text, "\xB0"}),
    [](const ::testing::TestParamInfo<ConsoleCase>& tested) { return std::string(tested.param.name); });

TEST(HostConsole, RedirectedOutputIsBufferedAndADirectWriteFlushesItFirst) {
  host_test::Pipe out;
  host::Console console({-1, out.write_end, ""});
  const uint8_t text[] = {'a', 'b'};
  console.write(text, 2, Origin::own_text);
  EXPECT_EQ(out.drain(), "");

  // Screen operations never go into a redirected standard output.
  console.cursor_shape(0);
  console.set_attribute(0x4F);
  console.clear();
  console.position(2, 3);
  console.write_at_cursor("screen");
  console.echo('Y');

  console.write_direct('c');
  EXPECT_EQ(out.drain(), "abc");
  console.write(text, 1, Origin::own_text);
  console.restore();
  EXPECT_EQ(out.drain(), "a");
}

TEST(HostConsole, OnATerminalOutputIsImmediateAndScreenOperationsAreAnsi) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  host::Console console({-1, pty.spare_slave, ""});
  const uint8_t text[] = {'o', 'k'};
  console.write(text, 2, Origin::own_text);
  EXPECT_EQ(pty.receive(2, 1.0), "ok");

  console.set_attribute(0x5B);
  console.position(20, 1);
  console.write_at_cursor("x");
  console.cursor_shape(0);
  console.position(81, 1);  // off the screen: ignored
  const std::string drawn = "\x1b[1;20H\x1b[0;96;45mx\x1b[?25l";
  EXPECT_EQ(pty.receive(drawn.size(), 1.0), drawn);

  console.restore();  // colours and cursor as found
  const std::string restored = "\x1b[0m\x1b[?25h";
  EXPECT_EQ(pty.receive(restored.size(), 1.0), restored);
}

TEST(HostConsole, AttributesMapCgaColoursToAnsi) {
  const struct {
    uint8_t attribute;
    const char* sgr;
  } cases[] = {
      {0x07, "\x1b[0m"},               // the start-up colours: the terminal's own
      {0x5B, "\x1b[0;96;45m"},         // light cyan on magenta
      {0x4F, "\x1b[0;97;41m"},         // bright white on red
      {0x0C, "\x1b[0;91;40m"},         // light red: CGA 4 is ANSI 1
      {0x1E, "\x1b[0;93;44m"},         // yellow on blue: CGA 1 is ANSI 4
      {0x02, "\x1b[0;32;40m"},         // green
      {0x9E, "\x1b[0;93;44;5m"},       // blinking
  };
  for (const auto& c : cases) EXPECT_EQ(host::attribute_sgr(c.attribute), c.sgr) << int(c.attribute);
}

TEST(HostConsole, KeyboardTerminalIsRawWithOnlyTheInterruptKeyAndRestoredAfter) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  termios cooked = pty.modes();
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL;
  tcsetattr(pty.master, TCSANOW, &cooked);
  cooked = pty.modes();
  {
    host::Console console({pty.spare_slave, -1, ""});
    termios t = pty.modes();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | IEXTEN), 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u);
    EXPECT_EQ(t.c_cc[VQUIT], _POSIX_VDISABLE);
    EXPECT_EQ(t.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(t.c_cc[VINTR], cooked.c_cc[VINTR]);
    EXPECT_EQ(t.c_iflag & ICRNL, 0u);  // Enter gives a carriage return, as on the PC

    console.set_keys_inert(true);
    t = pty.modes();
    EXPECT_EQ(t.c_lflag & ISIG, 0u);
    console.set_keys_inert(false);
    t = pty.modes();
    EXPECT_NE(t.c_lflag & ISIG, 0u);
  }
  const termios after = pty.modes();
  EXPECT_EQ(after.c_lflag, cooked.c_lflag);
  EXPECT_EQ(after.c_iflag, cooked.c_iflag);
  EXPECT_EQ(after.c_cc[VQUIT], cooked.c_cc[VQUIT]);
  EXPECT_EQ(after.c_cc[VMIN], cooked.c_cc[VMIN]);
}

}  // namespace
