// The PC's program and the modem each define the handshake's bytes and the reports on their own, as
// two products of two makers would. Both are held here against the bytes typed out: agreement between
// the two copies alone would let a typo made in both, or a header shared by mistake, pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "control/status.h"
#include "modem/modem_protocol.h"
#include "protocol/protocol_constants.h"
#include "tests/support/wire_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes bytes(const uint8_t (&array)[N]) {
  return Bytes(std::begin(array), std::end(array));
}

TEST(ProtocolBytes, TheProgramSendsAndExpectsTheBytesOfTheWire) {
  EXPECT_EQ(bytes(WAKEUP_SEQUENCE), bytes(wire::WAKEUP));
  EXPECT_EQ(bytes(ACK_VALUES), bytes(wire::ACKS));
  EXPECT_EQ(PROBE_BYTE, wire::PROBE);
  EXPECT_EQ(PROBE_SEND_DIVISOR, wire::PROBE_SENT_DIVISOR);
  EXPECT_EQ(PROBE_LISTEN_DIVISOR, wire::PROBE_READ_DIVISOR);
  EXPECT_EQ(STAGE_LOADER, wire::LOADER_STAGE);
  EXPECT_EQ(STAGE_CODE, wire::CODE_STAGE);
  EXPECT_EQ(bytes(CONFIRMATION_1), bytes(wire::LOADER_CONFIRMATION));
  EXPECT_EQ(bytes(CONFIRMATION_2), bytes(wire::CODE_CONFIRMATION));
  EXPECT_EQ(REFUSAL_BYTE, wire::REFUSAL);
}

TEST(ProtocolBytes, TheModemListensForAndAnswersTheBytesOfTheWire) {
  EXPECT_EQ(bytes(modem::WAKEUP_CALL), bytes(wire::WAKEUP));
  EXPECT_EQ(bytes(modem::ACKNOWLEDGEMENTS), bytes(wire::ACKS));
  EXPECT_EQ(modem::RATE_PROBE, wire::PROBE);
  EXPECT_EQ(modem::PROBE_HEARD_DIVISOR, wire::PROBE_SENT_DIVISOR);
  EXPECT_EQ(modem::PROBE_ANSWER_DIVISOR, wire::PROBE_READ_DIVISOR);
  EXPECT_EQ(modem::LOADER_STAGE, wire::LOADER_STAGE);
  EXPECT_EQ(modem::CODE_STAGE, wire::CODE_STAGE);
  EXPECT_EQ(bytes(modem::LOADER_STAGE_CONFIRMATION), bytes(wire::LOADER_CONFIRMATION));
  EXPECT_EQ(bytes(modem::CODE_STAGE_CONFIRMATION), bytes(wire::CODE_CONFIRMATION));
  EXPECT_EQ(modem::REFUSED, wire::REFUSAL);
}

// The program reads a report byte as the status of the same number; the modem sends its own names.
TEST(ProtocolBytes, TheReportsAreTheSameBytesOnBothSides) {
  struct Report {
    uint8_t wire;
    StatusCode program;
    uint8_t modem;
  };
  const Report reports[] = {
      {wire::DOWNLOAD_OK, ST_DOWNLOAD_OK, modem::REPORT_IMAGE_GOOD},
      {wire::ERASING, ST_ERASING, modem::REPORT_ERASING},
      {wire::ERASED, ST_ERASED, modem::REPORT_ERASED},
      {wire::LINE_CHECKSUM, ST_LINE_CHECKSUM, modem::REPORT_LINE_CHECKSUM},
      {wire::BAD_CRC, ST_BAD_CRC, modem::REPORT_BAD_CRC},
      {wire::GAP_TIMEOUT, ST_GAP_TIMEOUT, modem::REPORT_GAP_TIMEOUT},
      {wire::ERASE_ERROR, ST_ERASE_ERROR, modem::REPORT_ERASE_ERROR},
      {wire::WRITE_ERROR, ST_WRITE_ERROR, modem::REPORT_WRITE_ERROR},
      {wire::BAD_VOLTAGE, ST_BAD_VOLTAGE, modem::REPORT_BAD_VOLTAGE},
  };
  for (const Report& r : reports) {
    SCOPED_TRACE(r.wire);
    EXPECT_EQ(r.program, r.wire);
    EXPECT_EQ(r.modem, r.wire);
  }
}

}  // namespace
