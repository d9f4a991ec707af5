// Complete downloads, start to end, through mfw_main: what the console shows in each mode, what the
// line carries and what the modem's flash holds afterwards.
#include <gtest/gtest.h>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "modem/pty_modem.h"
#include "platform/platform.h"
#include "scenario.h"
#include "tests/support/wire_bytes.h"
#include "tests/support/program_texts.h"

namespace {

using scenario::first_difference;
using scenario::Outcome;
using scenario::Scene;

// Both handshakes and both streams, byte for byte, and nothing else.
std::vector<uint8_t> download_transcript() {
  std::vector<uint8_t> line = scenario::handshake_bytes(wire::LOADER_STAGE);
  const std::vector<uint8_t> loader = scenario::loader_stream();
  const std::vector<uint8_t> handshake = scenario::handshake_bytes(wire::CODE_STAGE);
  const std::vector<uint8_t> code = scenario::code_stream();
  line.insert(line.end(), loader.begin(), loader.end());
  line.insert(line.end(), handshake.begin(), handshake.end());
  line.insert(line.end(), code.begin(), code.end());
  return line;
}

void expect_complete_download(const Outcome& r, const std::string& name) {
  EXPECT_EQ(r.exit_code, 0) << name;
  EXPECT_EQ(first_difference(r.sent_bytes(), download_transcript()), -1)
      << name << ": the line differs there";
  EXPECT_TRUE(r.flash == modem::flash_after_download(*firmware_image)) << name << ": the flash differs";
  EXPECT_EQ(r.code.bytes, scenario::code_stream().size()) << name;
  EXPECT_EQ(r.cursor_shape, CURSOR_NORMAL) << name;
  EXPECT_TRUE(r.uart_irq_masked) << name;
}

TEST(CompleteDownload, PrintsExactlyItsModesTexts) {
  using namespace texts;
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    std::string keys;
    std::string out;
  };
  const Case cases[] = {
      {"answered y",
       {},
       "y",
       BANNER + PASSED + SETTINGS_AND_PROMPT + phases(true, scenario::DOTS_PER_ERASE) + DOWNLOAD_OK},
      {"/p", {"/p"}, "", BANNER + PASSED + phases(true, scenario::DOTS_PER_ERASE) + DOWNLOAD_OK},
      {"/q", {"/q"}, "", phases(false, 0) + DOWNLOAD_OK},
  };
  for (const Case& c : cases) {
    Scene scene;
    scene.arguments = c.arguments;
    scene.keys = c.keys;
    const Outcome r = scenario::run(scene);
    EXPECT_EQ(r.out, c.out) << c.name;
    expect_complete_download(r, c.name);
  }
}

// The dots count the erase's seconds: one per 18 ticks.
TEST(CompleteDownload, LongerEraseShowsMoreDots) {
  Scene scene;
  scene.arguments = {"/p"};
  scene.timings.erase = 6000 * modem::MILLISECOND;  // 109.2 ticks: six dots, far from a seventh
  const Outcome r = scenario::run(scene);
  EXPECT_EQ(r.out, texts::BANNER + texts::PASSED + texts::phases(true, 6) + texts::DOWNLOAD_OK);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(CompleteDownload, XoffThenXonPausesTheCodeWithNothingLostOrSentTwice) {
  constexpr uint32_t XOFF_AFTER = 100000;
  constexpr modem::Nanoseconds PAUSE = 3000 * modem::MILLISECOND;  // 55 ticks, inside the 180
  Scene scene;
  scene.arguments = {"/q"};
  scene.faults.code.xoff_after = XOFF_AFTER;
  scene.faults.code.xon_delay = PAUSE;
  const Outcome r = scenario::run(scene);
  EXPECT_EQ(r.out, texts::phases(false, 0) + texts::DOWNLOAD_OK);
  expect_complete_download(r, "XOFF, XON");

  // The line really stood still, and stopped promptly: at most the byte on the line while the
  // XOFF travels and the two in the UART's shift and holding registers went out after it.
  const size_t code_start = r.sent.size() - scenario::code_stream().size();
  size_t longest_at = 0;
  sim::Nanoseconds longest = 0;
  for (size_t i = code_start + 1; i < r.sent.size(); ++i) {
    if (r.sent[i].at - r.sent[i - 1].at > longest) {
      longest = r.sent[i].at - r.sent[i - 1].at;
      longest_at = i - code_start;
    }
  }
  EXPECT_GE(longest, PAUSE - character_time(2));
  EXPECT_LE(longest_at, XOFF_AFTER + 3);
}

// The same scenario twice: the same console bytes, the same line to the nanosecond, the same ticks.
TEST(CompleteDownload, IsDeterministic) {
  Scene scene;
  scene.keys = 'y';
  scene.faults.loader.noise_before_ack = 3;
  scene.faults.code.xoff_after = 12345;
  scene.faults.code.xon_delay = 700 * modem::MILLISECOND;
  scene.config = "ATZ\r\nAT&F\r\n";
  const Outcome first = scenario::run(scene);
  const Outcome second = scenario::run(scene);
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_EQ(second.exit_code, first.exit_code);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.ticks, first.ticks);
  ASSERT_EQ(second.sent.size(), first.sent.size());
  for (size_t i = 0; i < first.sent.size(); ++i) {
    const auto& a = first.sent[i];
    const auto& b = second.sent[i];
    ASSERT_TRUE(a.byte == b.byte && a.divisor == b.divisor && a.at == b.at) << "line byte " << i;
  }
  ASSERT_EQ(second.events.size(), first.events.size());
  for (size_t i = 0; i < first.events.size(); ++i) {
    EXPECT_EQ(second.events[i].event, first.events[i].event) << i;
    EXPECT_EQ(second.events[i].at, first.events[i].at) << i;
  }
  EXPECT_TRUE(second.flash == first.flash);
}

}  // namespace
