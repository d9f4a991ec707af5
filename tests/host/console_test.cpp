// The console on a Linux terminal: code page 437, buffering, ANSI screen operations and the
// keyboard's terminal modes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "host_support.h"
#include "platform/posix/console.h"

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
      {0x07, "\x1b[0m"},          // the start-up colours: the terminal's own
      {0x5B, "\x1b[0;96;45m"},    // light cyan on magenta
      {0x4F, "\x1b[0;97;41m"},    // bright white on red
      {0x0C, "\x1b[0;91;40m"},    // light red: CGA 4 is ANSI 1
      {0x1E, "\x1b[0;93;44m"},    // yellow on blue: CGA 1 is ANSI 4
      {0x02, "\x1b[0;32;40m"},    // green
      {0x9E, "\x1b[0;93;44;5m"},  // blinking
  };
  for (const auto& c : cases) EXPECT_EQ(host::attribute_sgr(c.attribute), c.sgr) << int(c.attribute);
}

// A cooked terminal on `pty`, as a shell leaves it; its modes.
termios cook(const host_test::Pty& pty) {
  termios cooked = pty.modes();
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL;
  tcsetattr(pty.master, TCSANOW, &cooked);
  return pty.modes();
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_cc[VQUIT] == b.c_cc[VQUIT] &&
         a.c_cc[VMIN] == b.c_cc[VMIN];
}

TEST(HostConsole, KeyboardTerminalIsRawWithOnlyTheInterruptKeyAndRestoredAfter) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios cooked = cook(pty);
  {
    host::Console console({pty.spare_slave, -1, ""});
    EXPECT_TRUE(same_modes(pty.modes(), cooked)) << "changed before a key was awaited";
    console.awaiting_key();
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
    console.set_keys_inert(false);  // the keyboard lock gone: the terminal given back at once
    EXPECT_TRUE(same_modes(pty.modes(), cooked));
    console.set_keys_inert(true);
  }
  EXPECT_TRUE(same_modes(pty.modes(), cooked));
}

// Standard output on the keyboard's own terminal: no pager can share it, and keys typed ahead would
// show in the middle of the output, so the echo is off from the start to the end. Output on another
// terminal leaves the keyboard's modes alone until a key is awaited.
TEST(HostConsole, EchoIsOffFromTheStartWhereOutputIsTheKeyboardsTerminal) {
  host_test::Pty pty, other;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(other.ok());
  const termios cooked = cook(pty);
  {
    host::Console console({pty.spare_slave, pty.spare_slave, ""});
    termios t = pty.modes();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "echoed before the question";
    EXPECT_NE(t.c_lflag & ISIG, 0u) << "the break key still acts";
    console.set_keys_inert(true);
    console.set_keys_inert(false);
    EXPECT_EQ(pty.modes().c_lflag & ECHO, 0u) << "echoed after the keyboard lock";
  }
  EXPECT_TRUE(same_modes(pty.modes(), cooked));
  {
    host::Console console({pty.spare_slave, other.spare_slave, ""});
    EXPECT_TRUE(same_modes(pty.modes(), cooked));
  }
}

// `mfw | less`: a pager that set its own modes after ours puts back what it found when it quits;
// ours are never put over its own, and with standard output on a pipe the keyboard lock leaves the
// terminal (and its keys) to the pager.
TEST(HostConsole, ModesAnotherProgramSetAreLeftToIt) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios cooked = cook(pty);
  termios pagers = cooked;
  pagers.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  pagers.c_cc[VMIN] = 3;
  {
    host::Console console({pty.spare_slave, -1, ""});
    console.awaiting_key();
    tcsetattr(pty.master, TCSANOW, &pagers);
  }
  EXPECT_TRUE(same_modes(pty.modes(), pagers));

  tcsetattr(pty.master, TCSANOW, &cooked);
  host_test::Pipe out;
  {
    host::Console console({pty.spare_slave, out.write_end, ""});
    console.set_keys_inert(true);
    EXPECT_TRUE(same_modes(pty.modes(), cooked));
    EXPECT_TRUE(console.keys_left_alone());
  }
  EXPECT_TRUE(same_modes(pty.modes(), cooked));
}

// `mfw > log`: the question is in the file; the terminal is to be told once where it went.
TEST(HostConsole, AQuestionOnRedirectedOutputIsFoundOnce) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  host_test::Pipe out;
  host::Console console({pty.spare_slave, out.write_end, ""});
  EXPECT_FALSE(console.awaiting_key()) << "nothing was asked on standard output";
  const uint8_t question[] = "DOWNLOAD USING THESE SETTINGS? (Y/N) : ";
  console.write(question, sizeof question - 1, Origin::own_text);
  console.flush();
  EXPECT_TRUE(console.awaiting_key());
  EXPECT_FALSE(console.awaiting_key());
}

}  // namespace

namespace {

// On a terminal whose locale is not UTF-8 the bar's cells become ASCII; redirected, the bytes stay.
TEST(HostConsole, BlocksAndShadesAreAsciiOnlyOnANonUtf8Terminal) {
  setenv("LC_ALL", "C", 1);
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  host_test::Pipe pipe;
  const uint8_t bar[] = {0xDB, 0xDB, 0xB0, 0x81, 'x'};
  {
    host::Console terminal({-1, pty.spare_slave, ""});
    terminal.write(bar, sizeof bar, Origin::own_text);
    terminal.write(bar, 1, Origin::received);  // the modem's bytes are never touched
    host::Console redirected({-1, pipe.write_end, ""});
    redirected.write(bar, sizeof bar, Origin::own_text);
  }
  unsetenv("LC_ALL");
  EXPECT_EQ(pty.receive(6, 1.0), "##.\x81x\xDB");
  EXPECT_EQ(pipe.drain(), std::string(reinterpret_cast<const char*>(bar), sizeof bar));
}

// TERM=dumb: no escape sequence at all; a page placed by positions comes out as plain text.
TEST(HostConsole, APlainTerminalGetsThePageAsText) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  {
    host::Console console({-1, pty.spare_slave, "", true});
    console.set_background(0);
    console.clear();
    console.position(20, 1);
    console.set_attribute(0x5B);
    console.write_at_cursor("AB");
    console.position(8, 4);
    console.write_at_cursor("CD");
    console.cursor_shape(0);
    console.position(2, 2);  // above the last text: a new line
    console.write_at_cursor("E");
    console.restore_mode();
  }
  const std::string page = std::string(19, ' ') + "AB\n\n\n" + std::string(7, ' ') + "CD\n E\n";
  EXPECT_EQ(pty.receive(page.size() + 1, 1.0), page);
}

// A line on standard error during the bar starts on a line of its own, once; redirected, nothing
// is added.
TEST(HostConsole, AnErrorLineEndsTheBarsLineFirst) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  host::Console console({-1, pty.spare_slave, ""});
  const uint8_t cells[] = {'#', '#'};
  console.write(cells, 2, Origin::own_text);
  console.before_error_line(pty.spare_slave);
  console.before_error_line(pty.spare_slave);
  EXPECT_EQ(pty.receive(4, 0.5), "##\n");

  host_test::Pipe out;
  host::Console redirected({-1, out.write_end, ""});
  redirected.write(cells, 2, Origin::own_text);
  redirected.before_error_line(pty.spare_slave);
  EXPECT_EQ(out.drain(), "##");  // flushed first, so a shared log keeps the order
  EXPECT_EQ(pty.receive(1, 0.2), "");
}

}  // namespace
