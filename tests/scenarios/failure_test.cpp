// Whole runs that fail: the exit code, the one final message, how long the program waited before it
// gave up, and what it still put on the line.
#include <gtest/gtest.h>

#include <functional>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "scenario.h"
#include "tests/support/wire_bytes.h"
#include "tests/support/program_texts.h"

namespace {

using modem::StageFaults;
using scenario::Outcome;
using scenario::Scene;

enum class Stage { loader, code };

const char* stage_name(Stage stage) { return stage == Stage::loader ? "loader" : "code"; }

StageFaults& faults_of(Scene& scene, Stage stage) {
  return stage == Stage::loader ? scene.faults.loader : scene.faults.code;
}

// Where a stage's transfer starts on the line: after its handshake, and for the code after the loader.
size_t stream_start(Stage stage) {
  const size_t handshake = scenario::handshake_bytes(wire::LOADER_STAGE).size();
  return stage == Stage::loader ? handshake : 2 * handshake + scenario::loader_stream().size();
}

// What quiet mode prints before the final message when the run fails in `stage`.
std::string quiet_phases(Stage stage) {
  return stage == Stage::loader ? texts::LOOKING : texts::LOOKING + texts::WAITING_FOR_RESET + texts::LOOKING;
}

size_t stream_size(Stage stage) {
  return stage == Stage::loader ? scenario::loader_stream().size() : scenario::code_stream().size();
}

// The modem's report that ends the erase of `stage` made `report`.
std::function<uint8_t(uint8_t, const modem::DownloadModem&)> second_report(Stage stage, uint8_t report) {
  const modem::Mode mode = stage == Stage::loader ? modem::Mode::download : modem::Mode::loader;
  return [mode, report](uint8_t byte, const modem::DownloadModem& m) -> uint8_t {
    return byte == ST_ERASED && m.state() == modem::State::receiving && m.mode() == mode ? report : byte;
  };
}

std::string refusal_line() {
  std::vector<uint8_t> line(std::begin(wire::WAKEUP), std::end(wire::WAKEUP));
  line.push_back(wire::PROBE);
  line.push_back(wire::REFUSAL);
  return std::string(line.begin(), line.end());
}

struct Row {
  std::string name;
  Stage stage;
  std::function<void(Scene&)> fault;
  int exit_code;
  std::string message;
  // How long the program waited: ticks from the moment `anchor` gives to its end.
  std::function<uint64_t(const Outcome&)> anchor;
  uint64_t min_ticks, max_ticks;
  // For a transfer the modem stopped: after how many bytes of its stream, and how many more may
  // still reach the line.
  uint32_t stopped_after = 0;
  uint32_t may_follow = 0;
};

// Once a report is in, at most the eleven bytes already queued follow it.
constexpr uint32_t QUEUED = 11;
// An XOFF holds the line at once, but for the byte on the line while the XOFF travels and the two in
// the UART's shift and holding registers.
constexpr uint32_t IN_FLIGHT = 3;
constexpr uint32_t XOFF_AFTER = 2000;

// The tick of the modem's last event of that name.
std::function<uint64_t(const Outcome&)> at_modem_event(const std::string& event) {
  return [event](const Outcome& r) { return r.tick_of(event); };
}

std::vector<Row> failing_runs() {
  using texts::numbered;
  const auto first_byte = [](const Outcome& r) {
    return r.sent.empty() ? 0 : scenario::tick_at(r.sent.front().at);
  };
  std::vector<Row> rows = {
      // The rate probe still runs after the whole limit: 2 ticks of drain, then the echo wait ends.
      {"no modem", Stage::loader, [](Scene& s) { s.faults.silent = true; }, ST_HANDSHAKE_FAILED,
       numbered(15, "Handshake failed"), first_byte, 181, 182},
      {"platform 99", Stage::loader, [](Scene& s) { s.faults.loader.platform = 99; }, ST_WRONG_PLATFORM,
       numbered(16, "Modem platform not compatible with MFW"), at_modem_event("identity sent"), 0, 1},
      {"country 5", Stage::loader, [](Scene& s) { s.faults.loader.country = 5; }, ST_WRONG_COUNTRY,
       numbered(18, "Modem target country not compatible with MFW"), at_modem_event("identity sent"), 0, 1},
      {"third byte 1", Stage::loader, [](Scene& s) { s.faults.loader.third = 1; }, ST_HANDSHAKE_FAILED,
       numbered(15, "Handshake failed"), at_modem_event("identity sent"), 0, 1},
      // The first handshake accepted platform and country for the whole run: only the third byte
      // can refuse the modem the second time.
      {"stage 4: platform 99, country 5, third byte 1", Stage::code,
       [](Scene& s) {
         s.faults.code.platform = 99;
         s.faults.code.country = 5;
         s.faults.code.third = 1;
       },
       ST_HANDSHAKE_FAILED, numbered(15, "Handshake failed"), at_modem_event("identity sent"), 0, 1},
      {"erase report 27 in place of 22", Stage::loader,
       [](Scene& s) { s.rewrite = second_report(Stage::loader, ST_ERASE_ERROR); }, ST_ERASE_ERROR,
       numbered(27, "Modem reports block erase error"), at_modem_event("erased"), 0, 1},
      // A first report of 27 and no second: the erase limit of 5460 ticks ends the run with the 27.
      {"first erase report 27, then silence", Stage::code,
       [](Scene& s) {
         s.faults.code.silent_from = modem::State::erasing;
         s.rewrite = [](uint8_t byte, const modem::DownloadModem& m) -> uint8_t {
           return byte == ST_ERASING && m.mode() == modem::Mode::loader ? ST_ERASE_ERROR : byte;
         };
       },
       ST_ERASE_ERROR, numbered(27, "Modem reports block erase error"), at_modem_event("erasing"), 5460,
       5461},
  };

  const char* const report_texts[] = {
      "Modem reports bad line checksum", "Modem reports bad CRC",
      "Modem reports inter-gap timeout", "Modem reports block erase error",
      "Modem reports write error",       "Modem reports bad programming voltage"};
  for (Stage stage : {Stage::loader, Stage::code}) {
    const uint32_t after = stage == Stage::loader ? 3001 : 200003;
    for (int report = ST_LINE_CHECKSUM; report <= ST_BAD_VOLTAGE; ++report) {
      rows.push_back({std::string(stage_name(stage)) + ": report " + std::to_string(report), stage,
                      [stage, after, report](Scene& s) {
                        faults_of(s, stage).report_after = after;
                        faults_of(s, stage).report = static_cast<uint8_t>(report);
                      },
                      report, numbered(report, report_texts[report - ST_LINE_CHECKSUM]),
                      at_modem_event("transfer stopped"), 0, 1, after, QUEUED});
    }
    for (uint8_t reply : {uint8_t{0}, uint8_t{ST_DOWNLOAD_OK}}) {
      rows.push_back({std::string(stage_name(stage)) + ": reply " + std::to_string(reply), stage,
                      [stage, after, reply](Scene& s) {
                        faults_of(s, stage).report_after = after;
                        faults_of(s, stage).report = reply;
                      },
                      ST_UNKNOWN_REPLY, texts::UNKNOWN_MESSAGE, at_modem_event("transfer stopped"), 0, 1,
                      after, QUEUED});
    }
    rows.push_back({std::string(stage_name(stage)) + ": XOFF, no XON", stage,
                    [stage](Scene& s) { faults_of(s, stage).xoff_after = XOFF_AFTER; }, ST_NO_RESPONSE,
                    numbered(13, "Modem not responding"), at_modem_event("XOFF"), 180, 181, XOFF_AFTER,
                    IN_FLIGHT});
    // The limit runs from the last byte queued, a few byte times before it ends on the line.
    rows.push_back({std::string(stage_name(stage)) + ": no verdict", stage,
                    [stage](Scene& s) { faults_of(s, stage).verdict_missing = true; }, ST_NO_RESPONSE,
                    numbered(13, "Modem not responding"), at_modem_event("end of file"), 272, 273});
    rows.push_back({std::string(stage_name(stage)) + ": verdict 25", stage,
                    [stage](Scene& s) { faults_of(s, stage).verdict = ST_BAD_CRC; }, ST_BAD_CRC,
                    numbered(25, "Modem reports bad CRC"), at_modem_event("verdict"), 0, 1});
    // A verdict of 0 prints the unknown-message text and must never pass for success; nor may any
    // other byte that a conforming modem does not send as its verdict take a meaning of its own.
    for (uint8_t verdict : {0, 1, 3, 14, 22, 30, 0xFF}) {
      rows.push_back({std::string(stage_name(stage)) + ": verdict " + std::to_string(verdict), stage,
                      [stage, verdict](Scene& s) { faults_of(s, stage).verdict = verdict; },
                      ST_UNKNOWN_MESSAGE, texts::UNKNOWN_MESSAGE, at_modem_event("verdict"), 0, 1});
    }
    // The same for the report that ends the erase; 20 there once passed for a finished download.
    for (uint8_t report : {20, 1, 3, 14, 30, 40, 0xFF}) {
      rows.push_back(
          {std::string(stage_name(stage)) + ": erase report " + std::to_string(report) + " in place of 22",
           stage, [stage, report](Scene& s) { s.rewrite = second_report(stage, report); }, ST_UNKNOWN_MESSAGE,
           texts::UNKNOWN_MESSAGE, at_modem_event("erased"), 0, 1});
    }
    // An XOFF with the image's last bytes still queued has the senders' limit too.
    const uint32_t near_end = static_cast<uint32_t>(stream_size(stage)) - 5;
    rows.push_back({std::string(stage_name(stage)) + ": XOFF before the last 5 bytes, no XON", stage,
                    [stage, near_end](Scene& s) { faults_of(s, stage).xoff_after = near_end; },
                    ST_NO_RESPONSE, numbered(13, "Modem not responding"), at_modem_event("XOFF"), 180, 181,
                    near_end, IN_FLIGHT});
  }
  return rows;
}

// Quiet mode, so that the whole output is known: the phase lines reached, then the one message. Every
// run has an orv.cfg, which a failed run must leave alone.
TEST(FailedRun, EndsWithItsCodeMessageAndWait) {
  for (const Row& row : failing_runs()) {
    SCOPED_TRACE(row.name);
    Scene scene;
    scene.arguments = {"/q"};
    scene.config = "ATZ\n";
    row.fault(scene);
    const Outcome r = scenario::run(scene);

    EXPECT_EQ(r.exit_code, row.exit_code);
    EXPECT_EQ(r.out, quiet_phases(row.stage) + row.message);
    EXPECT_EQ(r.config_lines, 0u);
    EXPECT_TRUE(r.uart_irq_masked);
    const uint64_t anchor = row.anchor(r);
    EXPECT_GE(r.ticks, anchor + row.min_ticks) << "gave up early";
    EXPECT_LE(r.ticks, anchor + row.max_ticks) << "gave up late";

    if (row.stopped_after != 0) {
      const size_t stream_bytes = r.sent.size() - stream_start(row.stage);
      EXPECT_GE(stream_bytes, row.stopped_after);
      EXPECT_LE(stream_bytes, row.stopped_after + row.may_follow);
    }
  }
}

// An XOFF just before the end of an image, its XON well inside the limit: the last bytes still go
// out and the download succeeds. An XON that comes only after the loader's verdict, when XON/XOFF
// recognition is off, must not hold the stage-4 wake-up back.
TEST(FlowControlAtTheEnd, AnXonInTimeLetsTheDownloadSucceed) {
  constexpr modem::Nanoseconds SECOND = 1000 * modem::MILLISECOND;
  struct Case {
    Stage stage;
    uint32_t bytes_left;  // after the one the XOFF follows
    modem::Nanoseconds xon_delay;
  };
  std::vector<Case> cases;
  for (Stage stage : {Stage::loader, Stage::code}) {
    for (uint32_t left : {2, 3, 5, 8, 11, 14}) cases.push_back({stage, left, 2 * SECOND});
    cases.push_back({stage, 3, 9 * SECOND});  // 164 ticks: near the limit of 180
  }
  // The XON after the verdict (0.3 s) and before the stage-4 handshake (23 ticks after it).
  cases.push_back({Stage::loader, 1, 800 * modem::MILLISECOND});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stage_name(c.stage)) + ": XOFF with " + std::to_string(c.bytes_left) +
                 " bytes left, XON after " + std::to_string(c.xon_delay / modem::MILLISECOND) + " ms");
    Scene scene;
    scene.arguments = {"/q"};
    faults_of(scene, c.stage).xoff_after = static_cast<uint32_t>(stream_size(c.stage)) - c.bytes_left;
    faults_of(scene, c.stage).xon_delay = c.xon_delay;
    const Outcome r = scenario::run(scene);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, texts::phases(false, 0) + texts::DOWNLOAD_OK);
    EXPECT_TRUE(r.flash == modem::flash_after_download(*firmware_image)) << "the modem's flash differs";
  }
}

// A refusal puts exactly one 0 on the line after the identity, and neither stage code nor
// confirmation; the run ends at once, and the UART still sends that 0 afterwards, so the modem
// takes it, quiet or verbose.
TEST(FailedRun, RefusalSendsOneZeroThatReachesTheModem) {
  for (const char* mode : {"/q", "/p"}) {
    for (auto fault : std::vector<std::function<void(Scene&)>>{
             [](Scene& s) { s.faults.loader.platform = 1; },
             [](Scene& s) { s.faults.loader.country = 0xE1; },
             [](Scene& s) { s.faults.loader.third = 0x80; },
         }) {
      SCOPED_TRACE(mode);
      Scene scene;
      scene.arguments = {mode};
      fault(scene);
      const Outcome r = scenario::run(scene);
      const std::vector<uint8_t> line = r.sent_bytes();
      EXPECT_EQ(std::string(line.begin(), line.end()), refusal_line());
      EXPECT_EQ(r.events.back().event, "refused");
    }
  }
}

// The second handshake passes any platform and country: the first one accepted them for the run.
TEST(SecondHandshake, AcceptsAnyPlatformAndCountry) {
  Scene scene;
  scene.arguments = {"/q"};
  scene.faults.code.platform = 99;
  scene.faults.code.country = 5;
  const Outcome r = scenario::run(scene);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, texts::phases(false, 0) + texts::DOWNLOAD_OK);
  EXPECT_TRUE(r.flash == modem::flash_after_download(*firmware_image));
}

// In verbose mode a transfer that fails midway leaves the bar as far as it got; the empty line of
// the end of the chain closes it before the message.
TEST(FailedRun, CodeReportLeavesThePartBarThenTheMessage) {
  constexpr int BLOCKS = 10;
  Scene scene;
  scene.arguments = {"/p"};
  scene.faults.code.report_after = BLOCKS * 6433 + 5;
  scene.faults.code.report = ST_WRITE_ERROR;
  const Outcome r = scenario::run(scene);
  EXPECT_EQ(r.exit_code, ST_WRITE_ERROR);
  using namespace texts;
  EXPECT_EQ(r.out, BANNER + PASSED + look_for_modem(true, scenario::DOTS_PER_ERASE) + TRANSMITTING_LOADER +
                       CALCULATING + WAITING_FOR_RESET + look_for_modem(true, scenario::DOTS_PER_ERASE) +
                       TRANSMITTING_CODE + progress_bar(BLOCKS) + "\n" +
                       numbered(28, "Modem reports write error"));
}

// The line hangs up in the middle of the code (a pulled cable): it takes nothing more and stays held,
// as by an XOFF never released, so the limit for a held line ends the run with 13 and its message
// 180 ticks later, and the bar stops where the line died.
TEST(FailedRun, AHungUpLineIsHeldUntilTheLimitEndsTheRun) {
  constexpr uint16_t PROGRESS_STEP = 6433;
  Scene scene;
  scene.arguments = {"/p"};
  const Outcome reference = scenario::run(scene);
  scene.hang_up_at = reference.last_event("erased").at + 10500 * modem::MILLISECOND;
  const Outcome r = scenario::run(scene);

  EXPECT_EQ(r.exit_code, ST_NO_RESPONSE);
  // Nothing reached the line after the hang-up but the character that was starting then.
  ASSERT_FALSE(r.sent.empty());
  EXPECT_LT(r.sent.back().at, scene.hang_up_at + 2 * character_time(2));
  const size_t code_sent = r.sent.size() - stream_start(Stage::code);
  ASSERT_LT(code_sent % PROGRESS_STEP, PROGRESS_STEP - 20u) << "a full block is due right at the hang-up";
  const int blocks = static_cast<int>(code_sent / PROGRESS_STEP);
  EXPECT_EQ(blocks, 9);  // 10.5 s at 57600 bit/s
  using namespace texts;
  EXPECT_EQ(r.out, BANNER + PASSED + look_for_modem(true, scenario::DOTS_PER_ERASE) + TRANSMITTING_LOADER +
                       CALCULATING + WAITING_FOR_RESET + look_for_modem(true, scenario::DOTS_PER_ERASE) +
                       TRANSMITTING_CODE + progress_bar(blocks) + "\n" +
                       numbered(13, "Modem not responding"));
  const uint64_t hang_up_tick = scenario::tick_at(scene.hang_up_at);
  EXPECT_GE(r.ticks, hang_up_tick + 180) << "gave up early";
  EXPECT_LE(r.ticks, hang_up_tick + 181) << "gave up late";
}

// A line that hangs up while mfw waits for a report (the erase's end, the code's verdict) ends the
// wait as a held transfer ends: 13 and its message, 180 ticks after the hang-up, not after the
// wait's own limit (five minutes for the erase, 273 ticks for the verdict).
TEST(FailedRun, AHangUpEndsAWaitForAReportAsAHeldTransferEnds) {
  Scene scene;
  scene.arguments = {"/p"};
  const Outcome reference = scenario::run(scene);
  const struct {
    const char* name;
    sim::Nanoseconds hang_up_at;
    std::string out_before_end;
  } cases[] = {
      {"during the second erase", reference.last_event("erasing").at + 1000 * modem::MILLISECOND, ".\n\n"},
      {"before the code's verdict", reference.last_event("end of file after byte").at + modem::MILLISECOND,
       texts::CALCULATING + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene.hang_up_at = c.hang_up_at;
    const Outcome r = scenario::run(scene);
    EXPECT_EQ(r.exit_code, ST_NO_RESPONSE);
    const std::string end = c.out_before_end + texts::numbered(13, "Modem not responding");
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    const uint64_t hang_up_tick = scenario::tick_at(scene.hang_up_at);
    EXPECT_GE(r.ticks, hang_up_tick + 180) << "gave up early";
    EXPECT_LE(r.ticks, hang_up_tick + 181) << "gave up late";
  }
}

}  // namespace
