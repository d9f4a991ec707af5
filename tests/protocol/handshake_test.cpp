#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handshake_peer.h"
#include "protocol_fixture.h"
#include "tests/support/wire_bytes.h"

namespace {

constexpr uint8_t USER_DIVISOR = 3;            // 38400 bit/s: not the default, so a rate put back shows
constexpr uint64_t ERASE_REPORT_LIMIT = 5460;  // ticks for each erase report: five minutes

struct Handshake : ProtocolFixture {
  void SetUp() override { restart(USER_DIVISOR); }

  // Runs one handshake; gives its result and how many ticks it took.
  std::pair<StatusCode, uint64_t> handshake(uint16_t stage = 2, uint16_t selector = 1) {
    StatusCode result = 0;
    uint64_t ticks = 0;
    on_link([&] {
      const uint64_t t0 = m().ticks();
      result = modem_handshake(stage, selector);
      ticks = m().ticks() - t0;
      run_ticks(1);  // the last bytes it queued go out
    });
    return {result, ticks};
  }
};

using ModemHandshake = Handshake;

TEST_F(ModemHandshake, AcceptsAModemWithTheBytesAndRatesOfEachStage) {
  struct Stage {
    uint16_t stage, selector;
    std::vector<uint8_t> confirmation;
  };
  for (const Stage& s : {Stage{2, 1, {0x4C, 0x31}}, Stage{4, 2, {0x43, 0x32}}}) {
    SCOPED_TRACE(s.stage);
    restart(USER_DIVISOR);
    HandshakePeer peer(m(), USER_DIVISOR);
    peer.before_ack = {0x00, 0x55, 0x96};  // not acknowledgement values: passed over
    peer.reports.clear();
    const auto [result, ticks] = handshake(s.stage, s.selector);
    EXPECT_EQ(result, ST_HANDSHAKE_OK);

    std::vector<std::pair<uint8_t, uint16_t>> expected;
    for (uint8_t b : wire::WAKEUP) expected.emplace_back(b, USER_DIVISOR);
    expected.emplace_back(wire::PROBE, 6);
    expected.emplace_back(static_cast<uint8_t>(s.stage), USER_DIVISOR);
    for (uint8_t b : s.confirmation) expected.emplace_back(b, USER_DIVISOR);
    std::vector<std::pair<uint8_t, uint16_t>> sent;
    for (const auto& b : m().sent()) sent.emplace_back(b.byte, b.divisor);
    EXPECT_EQ(sent, expected);

    EXPECT_EQ(peer.divisors, (std::vector<uint16_t>{USER_DIVISOR, 6, 12, USER_DIVISOR}));
    EXPECT_EQ(port_settings.divisor, USER_DIVISOR);
    EXPECT_EQ(std::vector<uint8_t>(handshake_reply, handshake_reply + 5),
              (std::vector<uint8_t>{wire::ACKS[1], 0x00, 13, 0, 0x5A}));
    EXPECT_EQ(platform_accepted, 1);
    EXPECT_EQ(country_accepted, 1);
    EXPECT_LT(ticks, 10u);
  }
}

// How a handshake ends for a given far end.
struct Row {
  const char* name;
  int ack;
  int echo;
  uint64_t echo_after_ticks;
  uint16_t echo_divisor;
  std::vector<uint8_t> identity;
  StatusCode result;
  uint64_t min_ticks, max_ticks;        // how long the handshake lasted
  std::vector<uint8_t> after_identity;  // the PC's answer to the identity
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class HandshakeRows : public Handshake, public ::testing::WithParamInterface<Row> {};

TEST_P(HandshakeRows, EndsWithTheRightCodeAfterTheRightTime) {
  const Row& row = GetParam();
  HandshakePeer peer(m(), USER_DIVISOR);
  peer.ack = row.ack;
  peer.echo = row.echo;
  peer.echo_after_ticks = row.echo_after_ticks;
  peer.echo_divisor = row.echo_divisor;
  peer.identity = row.identity;
  peer.reports.clear();

  const auto [result, ticks] = handshake();
  EXPECT_EQ(result, row.result);
  EXPECT_GE(ticks, row.min_ticks);
  EXPECT_LE(ticks, row.max_ticks);
  EXPECT_EQ(peer.after_identity, row.after_identity);
  // Whatever happened, the link is back at the user's rate.
  EXPECT_EQ(port_settings.divisor, USER_DIVISOR);
  EXPECT_EQ(m().pc_divisor(), USER_DIVISOR);
}

const std::vector<uint8_t> REFUSAL = {0};
const std::vector<uint8_t> NOTHING = {};
const std::vector<uint8_t> STAGE_2 = {2, 0x4C, 0x31};
const std::vector<uint8_t> GOOD_ID = {0x00, 13, 0, 0x5A};
const std::vector<uint8_t> OTHER_PLATFORM = {0x00, 14, 0, 0};
const std::vector<uint8_t> OTHER_COUNTRY = {0x01, 13, 0, 0};
const std::vector<uint8_t> BOTH_OTHER = {0x01, 14, 0, 0};
const std::vector<uint8_t> WILDCARD_COUNTRY = {0xE2, 9, 0, 0};
const std::vector<uint8_t> TABLE_COUNTRY = {0x00, 2, 0, 0xFF};
const std::vector<uint8_t> THIRD_NOT_ZERO = {0x00, 12, 1, 0};
constexpr uint8_t ACK = wire::ACKS[0];
constexpr StatusCode FAILED = ST_HANDSHAKE_FAILED;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeRows,
    ::testing::Values(
        // No answer: the probe still goes out, then 2 ticks of drain after the whole limit.
        Row{"NoModem",         -1,            wire::PROBE, 3,   12, GOOD_ID,  FAILED, 182, 182, NOTHING},
        Row{"NoEcho",          ACK,           -1,         3,   12, GOOD_ID,  FAILED, 180, 180, NOTHING},
        Row{"WrongEcho",       wire::ACKS[2], 0x69,       3,   12, GOOD_ID,  FAILED, 180, 180, NOTHING},
        Row{"LateEcho",        wire::ACKS[3], wire::PROBE, 200, 12, GOOD_ID,  FAILED, 180, 180, NOTHING},
        // An answer at the probe's own rate comes within the drain and is thrown away.
        Row{"EchoInTheDrain",  ACK, wire::PROBE, 0, 6,  GOOD_ID,          FAILED,            180, 180, NOTHING},
        Row{"WrongPlatform",   ACK, wire::PROBE, 3, 12, OTHER_PLATFORM,   ST_WRONG_PLATFORM, 3,   10,  REFUSAL},
        Row{"WrongCountry",    ACK, wire::PROBE, 3, 12, OTHER_COUNTRY,    ST_WRONG_COUNTRY,  3,   10,  REFUSAL},
        Row{"BothWrong",       ACK, wire::PROBE, 3, 12, BOTH_OTHER,       ST_WRONG_PLATFORM, 3,   10,  REFUSAL},
        Row{"WildcardCountry", ACK, wire::PROBE, 3, 12, WILDCARD_COUNTRY, ST_HANDSHAKE_OK,   3,   10,  STAGE_2},
        Row{"TableCountry",    ACK, wire::PROBE, 3, 12, TABLE_COUNTRY,    ST_HANDSHAKE_OK,   3,   10,  STAGE_2},
        Row{"ThirdNotZero",    ACK, wire::PROBE, 3, 12, THIRD_NOT_ZERO,   FAILED,            3,   10,  REFUSAL}),
    [](const ::testing::TestParamInfo<Row>& param_info) { return std::string(param_info.param.name); });
// clang-format on

// The handshake's limit counts to its last tick: an echo just before the 180th tick passes, one that
// comes with that tick or after it fails, with the whole limit waited out.
TEST_F(ModemHandshake, TheEchoPassesUpToTheLastTickOfTheLimit) {
  struct Case {
    const char* name;
    int64_t offset_ns;  // of the echo's arrival against the 180th tick
    StatusCode result;
  };
  // Passed in time, the probe leaves no time for the identity: the modem is refused for its platform.
  for (const Case& c : {Case{"just before", -1000000, ST_WRONG_PLATFORM}, Case{"with the tick", 0, FAILED},
                        Case{"just after", 1000000, FAILED}}) {
    SCOPED_TRACE(c.name);
    restart(USER_DIVISOR);
    HandshakePeer peer(m(), USER_DIVISOR);
    peer.reports.clear();
    peer.echo_arrives_at =
        static_cast<sim::Nanoseconds>(static_cast<int64_t>(sim::tick_time(m().ticks() + 180)) + c.offset_ns);
    const auto [result, ticks] = handshake();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ticks, 180u);
  }
}

// The acknowledgement is read before the limit: one that comes with the 180th tick is still taken
// (the probe then fails, the limit being over); one a tick later is not.
TEST_F(ModemHandshake, AnAcknowledgementOnTheLastTickIsTaken) {
  for (const uint64_t tick : {180u, 181u}) {
    SCOPED_TRACE("the acknowledgement with tick " + std::to_string(tick));
    restart(USER_DIVISOR);
    HandshakePeer peer(m(), USER_DIVISOR);
    peer.ack_arrives_at = sim::tick_time(m().ticks() + tick);
    const auto [result, ticks] = handshake();
    EXPECT_EQ(result, FAILED);
    EXPECT_EQ(handshake_reply[0], tick == 180 ? wire::ACKS[1] : 0);
  }
}

TEST_F(ModemHandshake, OnceAcceptedPassesAnyPlatformAndCountryButNotTheThirdByteAndStartsEachReplyEmpty) {
  HandshakePeer peer(m(), USER_DIVISOR);
  peer.reports.clear();
  struct Step {
    std::vector<uint8_t> identity;
    StatusCode result;
  };
  for (const Step& step : {Step{BOTH_OTHER, ST_WRONG_PLATFORM}, Step{GOOD_ID, ST_HANDSHAKE_OK},
                           Step{BOTH_OTHER, ST_HANDSHAKE_OK}, Step{{0x01, 14, 3, 0}, ST_HANDSHAKE_FAILED}}) {
    peer.rearm();
    peer.identity = step.identity;
    on_link([&] { EXPECT_EQ(modem_handshake(4, 2), step.result); });
    // Reopened by the next on_link: close this one so the vectors nest.
    program([] { serial_close(); });
  }
  // A handshake starts from an empty reply: nothing of the last one is left when no modem answers.
  peer.rearm();
  peer.ack = -1;
  on_link([&] { EXPECT_EQ(modem_handshake(4, 2), ST_HANDSHAKE_FAILED); });
  EXPECT_EQ(std::vector<uint8_t>(handshake_reply, handshake_reply + 5), std::vector<uint8_t>(5, 0));
}

// ---- look_for_modem ---------------------------------------------------------------------------------

struct LookCase {
  const char* name;
  bool verbose;
  std::vector<uint8_t> reports;
  int64_t erase_offset_ns;  // of the second report against the `erase_ticks`th tick after the first
  bool result;
  StatusCode status;
  int dots;
  uint64_t erase_ticks = 54;
  uint64_t first_report_ticks = 1;  // the first report just after this tick from the confirmation
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class LookForModem : public Handshake, public ::testing::WithParamInterface<LookCase> {};

TEST_P(LookForModem, ShowsTheEraseInVerboseModeOnly) {
  const LookCase& c = GetParam();
  HandshakePeer peer(m(), USER_DIVISOR);
  peer.reports = c.reports;
  peer.erase_ticks = c.erase_ticks;
  peer.erase_offset_ns = c.erase_offset_ns;
  peer.first_report_ticks = c.first_report_ticks;
  verbose = c.verbose;

  std::string expected = "  Looking for modem...\n";
  // A first report that never came in time shows nothing.
  const bool first_shown = c.verbose && c.first_report_ticks < ERASE_REPORT_LIMIT;
  if (first_shown) expected += message_of(status_from_byte(c.reports[0])) + std::string(c.dots, '.') + "\n";
  bool result = false;
  on_link([&] { result = look_for_modem(2, 1); });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(run_status, c.status);
  EXPECT_EQ(m().out(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookForModem,
    ::testing::Values(
        // A dot on every 18th tick: the third comes on the 54th tick, not before.
        LookCase{"ThreeDots", true, {21, 22}, 2000000, true, ST_ERASED, 3},
        LookCase{"TwoDotsJustBeforeTheThird", true, {21, 22}, -1000000, true, ST_ERASED, 2},
        LookCase{"Quiet", false, {21, 22}, 2000000, true, ST_ERASED, 0},
        LookCase{"SecondReportNotErased", true, {21, 27}, 2000000, false, 27, 3},
        LookCase{"OtherFirstReportShown", true, {25, 22}, 2000000, true, ST_ERASED, 3},
        // Only 22 or an error report keeps its value as the second report.
        LookCase{"SecondReportDownloadOk", true, {21, 20}, 2000000, false, ST_UNKNOWN_MESSAGE, 3},
        LookCase{"SecondReportErasing", true, {21, 21}, 2000000, false, ST_UNKNOWN_MESSAGE, 3},
        LookCase{"SecondReportFF", true, {21, 0xFF}, 2000000, false, ST_UNKNOWN_MESSAGE, 3},
        // Each report has 5460 ticks: the countdown reads 0 after the 5460th tick, not before.
        LookCase{
            "SecondReportJustInTime", true, {21, 22}, -1000000, true, ST_ERASED, 303, ERASE_REPORT_LIMIT},
        LookCase{
            "SecondReportTooLate", true, {21, 22}, 2000000, false, ST_NO_RESPONSE, 303, ERASE_REPORT_LIMIT},
        LookCase{"SecondReportTooLateQuiet",
                 false,
                 {21, 22},
                 2000000,
                 false,
                 ST_NO_RESPONSE,
                 0,
                 ERASE_REPORT_LIMIT},
        // An error report first and then silence: the run ends with that report, not with 13; any
        // other first report still ends with 13.
        LookCase{"ErrorReportThenSilence",
                 true,
                 {27, 22},
                 2000000,
                 false,
                 ST_ERASE_ERROR,
                 303,
                 ERASE_REPORT_LIMIT},
        LookCase{"ErrorReportThenSilenceQuiet",
                 false,
                 {24, 22},
                 2000000,
                 false,
                 ST_LINE_CHECKSUM,
                 0,
                 ERASE_REPORT_LIMIT},
        LookCase{"LastErrorReportThenSilence",
                 false,
                 {29, 22},
                 2000000,
                 false,
                 ST_BAD_VOLTAGE,
                 0,
                 ERASE_REPORT_LIMIT},
        LookCase{
            "ErrorReportThenSecondInTime", false, {27, 22}, -1000000, true, ST_ERASED, 0, ERASE_REPORT_LIMIT},
        LookCase{"NoErrorReportThenSilence",
                 false,
                 {30, 22},
                 2000000,
                 false,
                 ST_NO_RESPONSE,
                 0,
                 ERASE_REPORT_LIMIT},
        LookCase{"BelowErrorReportsThenSilence",
                 false,
                 {23, 22},
                 2000000,
                 false,
                 ST_NO_RESPONSE,
                 0,
                 ERASE_REPORT_LIMIT},
        LookCase{
            "FirstReportJustInTime", true, {21, 22}, 2000000, true, ST_ERASED, 3, 54, ERASE_REPORT_LIMIT - 1},
        LookCase{
            "FirstReportTooLate", true, {21, 22}, 2000000, false, ST_NO_RESPONSE, 0, 54, ERASE_REPORT_LIMIT}),
    [](const ::testing::TestParamInfo<LookCase>& param_info) { return std::string(param_info.param.name); });

// Each erase report may reach the PC in the very tick that ends its 5460 (the tick's interrupt and
// the byte's are served before the wait looks again): the queue is read before the limit, so it is
// taken. A whole tick later it is too late.
TEST_F(Handshake, AnEraseReportOnTheTickItsLimitRunsOutIsTaken) {
  const int64_t on_the_tick = -static_cast<int64_t>(character_time(USER_DIVISOR));  // arrives with it
  const struct {
    const char* name;
    uint64_t first_ticks;
    int64_t first_offset_ns;
    uint64_t erase_ticks;
    StatusCode status;
  } cases[] = {
      {"first on the last tick", ERASE_REPORT_LIMIT, on_the_tick, 40, ST_ERASED},
      {"first a tick late", ERASE_REPORT_LIMIT + 1, on_the_tick, 40, ST_NO_RESPONSE},
      {"second on the last tick", 1, 1000000, ERASE_REPORT_LIMIT, ST_ERASED},
      {"second a tick late", 1, 1000000, ERASE_REPORT_LIMIT + 1, ST_NO_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart(USER_DIVISOR);
    verbose = 0;
    HandshakePeer peer(m(), USER_DIVISOR);
    peer.first_report_ticks = c.first_ticks;
    peer.first_report_offset_ns = c.first_offset_ns;
    peer.erase_ticks = c.erase_ticks;
    peer.erase_offset_ns = on_the_tick;
    bool result = false;
    on_link([&] { result = look_for_modem(2, 1); });
    EXPECT_EQ(run_status, c.status);
    EXPECT_EQ(result, c.status == ST_ERASED);
  }
}

// Every value of the report that ends the erase: only 22 lets the download go on; 24 to 29 keep
// their value; anything else, XON and XOFF included (flow control is off here), is an unknown message.
TEST_F(Handshake, EveryValueOfTheSecondEraseReportHasItsOneMeaning) {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<uint8_t>(value);
    SCOPED_TRACE(value);
    restart(USER_DIVISOR);
    verbose = 0;
    HandshakePeer peer(m(), USER_DIVISOR);
    peer.reports = {21, byte};
    peer.erase_ticks = 2;
    bool result = false;
    on_link([&] { result = look_for_modem(2, 1); });
    StatusCode expected = 31;
    if (byte == 22 || (byte >= 24 && byte <= 29)) expected = byte;
    EXPECT_EQ(run_status, expected);
    EXPECT_EQ(result, byte == 22);
  }
}

TEST_F(Handshake, LookForModemWithNoModemPrintsOnlyItsLine) {
  HandshakePeer peer(m(), USER_DIVISOR);
  peer.ack = -1;
  bool result = true;
  on_link([&] { result = look_for_modem(2, 1); });
  EXPECT_FALSE(result);
  EXPECT_EQ(run_status, ST_HANDSHAKE_FAILED);
  EXPECT_EQ(m().out(), "  Looking for modem...\n");
}

}  // namespace
