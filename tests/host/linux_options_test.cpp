// The texts a Linux user and a support engineer get beside the program's own: --help and
// --version, the trace's heading and last line, what is told of a run through sudo and of an
// unknown line kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control/status.h"
#include "platform/linux/linux_options.h"

namespace {

const host::BuildFacts FACTS{"1.70", false, 0x1D0F, "3f2c1a9e5b7d"};

// The command line as a shell would need it typed again; nothing reaches the file raw.
TEST(TraceHeading, NamesTheBuildTheFirmwareAndTheCommandLineAsTyped) {
  const char* const argv[] = {"/usr/bin/mfw", "/b=115200", "/p", "it's a name", "\x1b[2J"};
  EXPECT_EQ(realtime::trace_heading(5, argv, FACTS),
            (std::vector<std::string>{"program: mfw 1.70, built from commit 3f2c1a9e5b7d",
                                      "firmware: the maker's firmware, code CRC-16 0x1D0F",
                                      "command line: mfw /b=115200 /p 'it'\\''s a name' '\\x1B[2J'"}));
  const host::BuildFacts tarball{"1.70", true, 0x33CE, ""};
  EXPECT_EQ(realtime::trace_heading(1, argv, tarball)[0], "program: mfw 1.70, not built from a git checkout");
}

// The exit code's own message, on one line, as the final report printed it.
TEST(TraceEnd, EachExitCodeEndsWithTheMessageThatWasPrinted) {
  const struct {
    uint8_t code;
    const char* line;
  } cases[] = {
      {0, "Modem reports successful download!"},
      {1, "Download Aborted by User"},
      {3, "OK"},
      {4, "ERROR(04) Unknown parameter in command line"},
      {27, "ERROR(27) Modem reports block erase error"},
      {30, "ERROR(30) Modem code is corrupted / Program terminated"},
      {32, "ERROR(31) Unknown message encountered"},
  };
  for (const auto& c : cases) {
    const StatusCode status = c.code == 0 ? ST_DOWNLOAD_OK : static_cast<StatusCode>(c.code);
    EXPECT_EQ(realtime::outcome_line(c.code, status_text(status)), c.line) << int(c.code);
  }
}

// What --help or --version writes, through a pipe.
std::string option_text(const char* option, const host::BuildFacts& facts) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const char* const argv[] = {"mfw", option};
  EXPECT_TRUE(host::linux_option(2, argv, facts, fds[1]));
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  return text;
}

// On an 80-column terminal no line wraps; the environment it reads is all there.
TEST(Help, FitsEightyColumnsAndNamesTheEnvironment) {
  const std::string help = option_text("--help", FACTS);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
  for (const char* variable :
       {"MFW_DEVICE=", "MFW_TRACE=", "MFW_REPORT=", "MFW_PROGRESS_FD=", "MFW_DEMO_IMAGE=", "MFW_REALTIME="}) {
    EXPECT_NE(help.find("\n  " + std::string(variable)), std::string::npos) << variable;
  }
}

// A build that names its firmware says so wherever the firmware is named; one without a name
// says what it said before.
TEST(FirmwareName, NamedInTheVersionAndTheTraceHeading) {
  const host::BuildFacts named{"1.70", false, 0x1D0F, "3f2c1a9e5b7d", "acme-x2"};
  EXPECT_EQ(option_text("--version", named),
            "mfw 1.70\nbuilt from commit 3f2c1a9e5b7d\n"
            "firmware image: acme-x2, the maker's firmware, code CRC-16 0x1D0F\n");
  EXPECT_EQ(
      option_text("--version", FACTS),
      "mfw 1.70\nbuilt from commit 3f2c1a9e5b7d\nfirmware image: the maker's firmware, code CRC-16 0x1D0F\n");
  const char* const argv[] = {"mfw"};
  EXPECT_EQ(realtime::trace_heading(1, argv, named)[1],
            "firmware: acme-x2, the maker's firmware, code CRC-16 0x1D0F");
}

// sudo drops MFW_DEVICE from the environment: a run through sudo without it says how to keep it,
// with the program's name and command line as typed.
TEST(SudoHint, SaysHowToKeepTheDeviceOnlyWhenSudoDroppedIt) {
  const char* const argv[] = {"/usr/bin/mfw-acme", "/q", "it's"};
  const std::optional<realtime::RunReason> dropped = host::sudo_reason("tech", nullptr, 3, argv);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->cause, realtime::RunCause::sudo_without_device);
  EXPECT_EQ(dropped->subject, "sudo MFW_DEVICE=/dev/ttyUSB0 mfw-acme /q 'it'\\''s'");
  EXPECT_FALSE(host::sudo_reason("tech", "/dev/ttyUSB1", 3, argv));
  EXPECT_FALSE(host::sudo_reason(nullptr, nullptr, 3, argv));
}

// MFW_LINE_KIND: one of the kinds says nothing; anything else is shown as it may be on a terminal.
TEST(LineKind, AnUnknownKindIsShownWithItsControlCharactersAsHex) {
  for (const char* kind : {"pty", "uart", "usb"}) EXPECT_FALSE(host::line_kind_reason(kind)) << kind;
  const std::optional<realtime::RunReason> unknown = host::line_kind_reason("serial\x1b[2J");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->cause, realtime::RunCause::unknown_line_kind);
  EXPECT_EQ(unknown->subject, "serial\\x1B[2J");
}

}  // namespace
