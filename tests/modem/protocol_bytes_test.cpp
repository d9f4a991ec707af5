// The PC's program and the modem each define the handshake's bytes on their own, as two products of
// two makers would. Both are held here against the bytes typed out: agreement between the two copies
// alone would let a typo made in both, or a header shared by mistake, pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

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

}  // namespace
