#include "protocol/transmit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_fixture.h"
#include "transfer_peer.h"

namespace {

constexpr uint16_t BASE = 0x2F8;
constexpr size_t LOADER_LENGTH = 300;

struct Transfer : ProtocolFixture {
  TestImage image{LOADER_LENGTH, {40, 50, 60, 30, 20, 10}};

  void SetUp() override {
    ProtocolFixture::SetUp();
    firmware_image = &image.image;
  }
  // Time for whatever is still queued to go out.
  void settle() { run_ticks(3); }
};

std::string bar() { return "  " + std::string(50, '\xB0') + std::string(50, '\b'); }

// ---- The image senders -------------------------------------------------------------------------------

struct ReportCase {
  uint8_t byte;
  StatusCode result;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << int{c.byte}; }

class ImageSender : public Transfer, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ImageSender, StopsAtAReportWithAtMostTheElevenQueuedBytesAfterIt) {
  TransferPeer peer(m());
  peer.answers = {{100, {GetParam().byte}, 0}};
  m().log_ports(true);
  StatusCode result = 0;
  on_link([&] {
    xon_xoff_enabled = 1;
    result = send_loader_image();
    settle();
  });
  EXPECT_EQ(result, GetParam().result);

  // Bytes handed to the UART after the report was taken from it.
  const auto& log = m().port_log();
  size_t report_read = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!log[i].write && log[i].port == BASE) report_read = i;
  }
  ASSERT_GT(report_read, 0u);
  size_t written_after = 0;
  for (size_t i = report_read; i < log.size(); ++i) {
    if (log[i].write && log[i].port == BASE) ++written_after;
  }
  EXPECT_LE(written_after, 11u);
  ASSERT_LT(peer.got.size(), LOADER_LENGTH);
  EXPECT_EQ(peer.got, std::vector<uint8_t>(image.loader.begin(), image.loader.begin() + peer.got.size()));
}

INSTANTIATE_TEST_SUITE_P(Reports, ImageSender,
                         ::testing::Values(ReportCase{24, 24}, ReportCase{27, 27}, ReportCase{29, 29},
                                           ReportCase{23, ST_UNKNOWN_REPLY}, ReportCase{30, ST_UNKNOWN_REPLY},
                                           ReportCase{0, ST_UNKNOWN_REPLY}, ReportCase{20, ST_UNKNOWN_REPLY},
                                           ReportCase{0xFF, ST_UNKNOWN_REPLY}));

using ImageSenders = Transfer;

TEST_F(ImageSenders, AReportWaitingBeforeTheFirstByteStopsRightAfterIt) {
  struct Row {
    StatusCode (*sender)();
    uint8_t report;
    StatusCode result;
  };
  for (const Row& row : {Row{send_loader_image, 0, ST_UNKNOWN_REPLY}, Row{send_code_image, 26, 26}}) {
    restart();
    firmware_image = &image.image;
    TransferPeer peer(m());
    StatusCode result = 0;
    on_link([&] {
      xon_xoff_enabled = 1;
      m().send_to_pc(row.report);
      run_ticks(1);
      result = row.sender();
      settle();
    });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(peer.got.size(), 1u);  // the first byte was queued, then the report was seen
  }
}

TEST_F(ImageSenders, XoffWithoutXonGivesNoResponseAfter180Ticks) {
  TransferPeer peer(m());
  peer.answers = {{50, {XOFF}, 0}};
  StatusCode result = 0;
  uint64_t ended = 0;
  on_link([&] {
    xon_xoff_enabled = 1;
    result = send_loader_image();
    ended = m().ticks();
  });
  EXPECT_EQ(result, ST_NO_RESPONSE);
  EXPECT_GE(ended - peer.answer_tick, 179u);
  EXPECT_LE(ended - peer.answer_tick, 181u);
  EXPECT_EQ(tx_held, 1);
  EXPECT_LT(peer.got.size(), 50u + 14u);
}

// The hold's 180 ticks count from the tick in which the sender began to wait: an XON in the last tick
// (with time left to drain the queue) resumes the transfer, one just after that tick is too late.
TEST_F(ImageSenders, AnXoffHoldsTheLineForAtMost180Ticks) {
  constexpr int64_t MS = 1000000;
  for (const int64_t offset : {-5 * MS, 1 * MS}) {
    SCOPED_TRACE(offset);
    restart();
    firmware_image = &image.image;
    TransferPeer peer(m());
    peer.answers = {{50, {XOFF}, 0}, {50, {XON}, 180, offset}};
    StatusCode result = -1;
    on_link([&] {
      xon_xoff_enabled = 1;
      result = send_loader_image();
      settle();
    });
    if (offset < 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(peer.got, image.loader);
    } else {
      EXPECT_EQ(result, ST_NO_RESPONSE);
    }
  }
}

TEST_F(ImageSenders, AReportWhileHeldEndsTheTransferAtOnce) {
  TransferPeer peer(m());
  peer.answers = {{50, {XOFF}, 0}, {50, {20}, 10}};
  StatusCode result = 0;
  uint64_t ended = 0;
  on_link([&] {
    xon_xoff_enabled = 1;
    result = send_loader_image();
    ended = m().ticks();
  });
  EXPECT_EQ(result, ST_UNKNOWN_REPLY);
  EXPECT_LE(ended, peer.answer_tick + 1);
}

TEST_F(ImageSenders, XoffThenXonResumesWithNothingLostOrSentTwice) {
  TransferPeer peer(m());
  peer.answers = {{50, {XOFF}, 0}, {52, {XON}, 100}, {200, {XOFF}, 0}, {201, {XON}, 2}};
  StatusCode result = -1;
  on_link([&] {
    xon_xoff_enabled = 1;
    result = send_loader_image();
    settle();
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(peer.got, image.loader);
}

// ---- The phases --------------------------------------------------------------------------------------

struct PhaseCase {
  const char* name;
  bool code;  // transmit_code, else transmit_loader
  bool verbose;
  int report_after;  // -1: the modem sends no report during the transfer
  uint8_t report;
  int verdict;  // -1: none
  bool result;
  StatusCode status;
  std::string out;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class Phase : public Transfer, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(Phase, EndsOnTheVerdictWithItsLinesAndSwitch) {
  const PhaseCase& c = GetParam();
  verbose = c.verbose;
  TransferPeer peer(m());
  if (c.report_after >= 0) peer.answers = {{static_cast<size_t>(c.report_after), {c.report}, 0}};
  peer.verdict = c.verdict;
  peer.verdict_after = c.code ? image.code().size() : LOADER_LENGTH;
  bool result = !c.result;
  uint64_t ended = 0;
  on_link([&] {
    result = c.code ? transmit_code() : transmit_loader();
    ended = m().ticks();
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(run_status, c.status);
  EXPECT_EQ(m().out(), c.out);
  EXPECT_EQ(m().screen().cursor_shape, c.verbose ? CURSOR_HIDDEN : CURSOR_NORMAL);
  // The loader phase always ends with recognition off; from the code phase on it stays on.
  EXPECT_EQ(xon_xoff_enabled, c.code ? 1 : 0);
  if (c.verdict < 0 && c.report_after < 0) {
    EXPECT_GE(ended - peer.last_byte_tick, 272u);  // the 273 ticks count from the last byte queued
    EXPECT_LE(ended - peer.last_byte_tick, 273u);
  }
}

const std::string LOADER_LINES = "  Transmitting Loader...\n  Modem Calculating CRC...\n";
const std::string CODE_LINES = "  Transmitting Modem Code...\n" + bar() + "\n  Modem Calculating CRC...\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Phase,
    ::testing::Values(
        PhaseCase{"LoaderOk", false, true, -1, 0, 20, true, 20, LOADER_LINES},
        PhaseCase{"LoaderOkQuiet", false, false, -1, 0, 20, true, 20, ""},
        PhaseCase{"LoaderBadCrc", false, true, -1, 0, 25, false, 25, LOADER_LINES},
        PhaseCase{"LoaderNoVerdict", false, true, -1, 0, -1, false, ST_NO_RESPONSE, LOADER_LINES},
        PhaseCase{"LoaderReport", false, true, 100, 27, -1, false, 27, "  Transmitting Loader...\n"},
        PhaseCase{"CodeOk", true, true, -1, 0, 20, true, 20, CODE_LINES},
        PhaseCase{"CodeOkQuiet", true, false, -1, 0, 20, true, 20, ""},
        // A verdict no conforming modem sends is an unknown message.
        PhaseCase{"CodeOtherVerdict", true, true, -1, 0, 0x42, false, ST_UNKNOWN_MESSAGE, CODE_LINES},
        PhaseCase{"CodeNoVerdict", true, false, -1, 0, -1, false, ST_NO_RESPONSE, ""},
        PhaseCase{"CodeReport", true, true, 100, 20, -1, false, ST_UNKNOWN_REPLY,
                  "  Transmitting Modem Code...\n" + bar()}),
    [](const ::testing::TestParamInfo<PhaseCase>& param_info) { return std::string(param_info.param.name); });

// The verdict's 273 ticks count from the tick in which the image's last byte went out: a verdict
// just before the last of them is taken; one that comes with that tick (both interrupts served before
// the wait looks again) finds the limit over and is too late, as one a whole tick later is.
TEST_F(Transfer, TheVerdictIsTakenBeforeThe273rdTick) {
  constexpr int64_t MS = 1000000;
  const int64_t a_tick = static_cast<int64_t>(sim::tick_time(1));
  const struct {
    const char* name;
    int64_t offset;  // of the verdict's arrival against the 273rd tick
    bool taken;
  } cases[] = {{"just in time", -1 * MS, true}, {"with the tick", 0, false}, {"a tick late", a_tick, false}};
  for (const bool code : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(code ? "code, " : "loader, ") + c.name);
      restart();
      firmware_image = &image.image;
      verbose = 0;
      TransferPeer peer(m());
      const size_t length = code ? image.code().size() : LOADER_LENGTH;
      peer.answers = {{length, {ST_DOWNLOAD_OK}, 273, c.offset}};
      bool result = false;
      on_link([&] { result = code ? transmit_code() : transmit_loader(); });
      EXPECT_EQ(result, c.taken);
      EXPECT_EQ(run_status, c.taken ? ST_DOWNLOAD_OK : ST_NO_RESPONSE);
    }
  }
}

// Every byte value, where the verdict belongs and during the transfer, in both phases: only 20
// passes; 24 to 29 keep their value; XON and XOFF are flow control and never a verdict; anything else
// is an unknown message (31) as the verdict and an unknown reply (32) during the transfer.
TEST_F(Transfer, EveryByteFromTheModemHasItsOneMeaning) {
  const auto error_report = [](uint8_t byte) { return byte >= 24 && byte <= 29; };
  for (const bool code : {false, true}) {
    const size_t length = code ? image.code().size() : LOADER_LENGTH;
    for (int value = 0; value < 256; ++value) {
      const auto byte = static_cast<uint8_t>(value);
      const bool flow_control = byte == 0x11 || byte == 0x13;
      SCOPED_TRACE(std::string(code ? "code, byte " : "loader, byte ") + std::to_string(value));
      for (const bool as_verdict : {true, false}) {
        if (flow_control && !as_verdict) continue;  // they hold and release the line: tested above
        restart();
        firmware_image = &image.image;
        verbose = 0;
        TransferPeer peer(m());
        if (as_verdict) {
          peer.verdict = byte;
          peer.verdict_after = length;
        } else {
          peer.answers = {{length / 2, {byte}, 0}};
        }
        bool result = false;
        on_link([&] { result = code ? transmit_code() : transmit_loader(); });
        StatusCode expected = as_verdict ? 31 : 32;
        if (error_report(byte)) expected = byte;
        if (as_verdict && byte == 20) expected = 20;
        if (as_verdict && flow_control) expected = 13;
        EXPECT_EQ(run_status, expected) << (as_verdict ? "as the verdict" : "during the transfer");
        EXPECT_EQ(result, expected == 20);
      }
    }
  }
}

// ---- Progress ----------------------------------------------------------------------------------------

struct ProgressCase {
  const char* name;
  std::vector<uint16_t> blocks;
  bool verbose;
  size_t marks;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class Progress : public ProtocolFixture, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, OneFullBlockPer6433CodeBytesCountedAcrossBlocks) {
  const ProgressCase& c = GetParam();
  TestImage image(10, c.blocks);
  firmware_image = &image.image;
  verbose = c.verbose;
  TransferPeer peer(m());
  peer.verdict = 20;
  peer.verdict_after = image.code().size();
  bool result = false;
  on_link([&] { result = transmit_code(); });
  EXPECT_TRUE(result);
  EXPECT_EQ(peer.got, image.code());
  const std::string marks(c.marks, '\xDB');
  EXPECT_EQ(
      m().out(),
      c.verbose ? "  Transmitting Modem Code...\n" + bar() + marks + "\n  Modem Calculating CRC...\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Progress,
    ::testing::Values(ProgressCase{"OneShort", {1000, 1000, 1000, 1000, 1000, 1432}, true, 0},
                      ProgressCase{"Exactly6433", {1000, 1000, 1000, 1000, 1000, 1433}, true, 1},
                      ProgressCase{"OneBefore50th", {59950, 60005, 60005, 60005, 60005, 21679}, true, 49},
                      ProgressCase{"At50th", {59950, 60005, 60005, 60005, 60005, 21680}, true, 50},
                      ProgressCase{"CarriedShape", {59950, 60005, 60005, 60005, 60005, 21744}, true, 50},
                      ProgressCase{
                          "CarriedShapeQuiet", {59950, 60005, 60005, 60005, 60005, 21744}, false, 0}),
    [](const ::testing::TestParamInfo<ProgressCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- The reset pause ---------------------------------------------------------------------------------

using WaitForModemReset = ProtocolFixture;

TEST_F(WaitForModemReset, Waits23TicksAndPrintsItsLineInEitherMode) {
  for (int16_t v : {1, 0}) {
    restart();
    verbose = v;
    run_status = ST_DOWNLOAD_OK;
    bool result = false;
    uint64_t ticks = 0;
    on_link([&] {
      const uint64_t t0 = m().ticks();
      result = wait_for_modem_reset();
      ticks = m().ticks() - t0;
    });
    EXPECT_TRUE(result);
    EXPECT_EQ(ticks, 23u);
    EXPECT_EQ(run_status, ST_DOWNLOAD_OK);
    EXPECT_EQ(m().out(), "  Waiting for modem to reset...\n");
  }
}

}  // namespace
