// The configuration script at the end of a complete download: orv.cfg's lines go to the new code,
// whose replies show on the console, in both modes. (Without orv.cfg neither of its two lines
// appears: the complete downloads' exact outputs show that.)
#include <gtest/gtest.h>

#include "scenario.h"
#include "tests/support/wire_bytes.h"
#include "tests/support/program_texts.h"

namespace {

using scenario::Outcome;
using scenario::Scene;

// What the modem's new code answers to one line: the line echoed with its carriage return, then OK.
std::string reply_to(const std::string& line) { return line + "\r\r\nOK\r\n"; }

TEST(ConfigScript, SendsTheLinesAndShowsTheReplies) {
  using namespace texts;
  const std::string file = "ATZ\r\nAT&F\r\nATS0=1\r\n";
  const std::string replies = reply_to("ATZ") + reply_to("AT&F") + reply_to("ATS0=1");
  struct Case {
    const char* name;
    const char* mode;
    std::string config;
    std::string out;
    uint32_t lines;
  };
  const Case cases[] = {
      {"verbose", "/p", file,
       BANNER + PASSED + phases(true, scenario::DOTS_PER_ERASE) + CONFIG_WAIT + CONFIG_RUN + replies +
           DOWNLOAD_OK,
       3},
      {"quiet", "/q", file, phases(false, 0) + CONFIG_WAIT + CONFIG_RUN + replies + DOWNLOAD_OK, 3},
      {"empty file", "/q", "", phases(false, 0) + CONFIG_WAIT + CONFIG_RUN + DOWNLOAD_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.arguments = {c.mode};
    scene.config = c.config;
    const Outcome r = scenario::run(scene);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.config_lines, c.lines);

    // After the code stream the line carries the lines, each ended by a carriage return, and nothing
    // else; the first one only after the opening pause of 72 ticks from the code's verdict.
    const std::vector<uint8_t> line = r.sent_bytes();
    const size_t code_end = 2 * scenario::handshake_bytes(wire::LOADER_STAGE).size() +
                            scenario::loader_stream().size() + scenario::code_stream().size();
    ASSERT_GE(line.size(), code_end);
    EXPECT_EQ(std::string(line.begin() + static_cast<long>(code_end), line.end()),
              c.lines == 0 ? "" : "ATZ\rAT&F\rATS0=1\r");
    if (c.lines != 0) {
      const uint64_t first_line = scenario::tick_at(r.sent[code_end].at);
      EXPECT_GE(first_line, r.tick_of("verdict") + 72);
      EXPECT_LE(first_line, r.tick_of("verdict") + 73);
    }
  }
}

}  // namespace
