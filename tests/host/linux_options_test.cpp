// The texts a Linux user and a support engineer get beside the program's own: the trace's heading
// and last line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/status.h"
#include "platform/host/linux_options.h"

namespace {

const host::BuildFacts FACTS{"1.70", false, 0x1D0F, "3f2c1a9e5b7d"};

// The command line as a shell would need it typed again; nothing reaches the file raw.
TEST(TraceHeading, NamesTheBuildTheFirmwareAndTheCommandLineAsTyped) {
  const char* const argv[] = {"/usr/bin/mfw", "/b=115200", "/p", "it's a name", "\x1b[2J"};
  EXPECT_EQ(host::trace_heading(5, argv, FACTS),
            (std::vector<std::string>{"program: mfw 1.70, built from commit 3f2c1a9e5b7d",
                                      "firmware: the maker's firmware, code CRC-16 0x1D0F",
                                      "command line: mfw /b=115200 /p 'it'\\''s a name' '\\x1B[2J'"}));
  const host::BuildFacts tarball{"1.70", true, 0x33CE, ""};
  EXPECT_EQ(host::trace_heading(1, argv, tarball)[0], "program: mfw 1.70, not built from a git checkout");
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
    EXPECT_EQ(host::outcome_line(c.code, status_text(status)), c.line) << int(c.code);
  }
}

}  // namespace
