// The modem's identity in words: for the trace, and the one line on standard error that says why a
// handshake refused the modem. What the firmware is for (the accepted codes) is the program's, given
// by the entry that builds the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace realtime {

struct AcceptedIdentity {
  std::vector<uint16_t> platforms;
  std::vector<uint16_t> countries;
  int country_wildcard = -1;  // a country accepted whatever the table holds; -1: none
  // The handshake's outcomes that mean what they say.
  int16_t accepted = 14;
  int16_t wrong_platform = 16;
  int16_t wrong_country = 18;
};

// "loader" for stage code 2, "code" for 4, otherwise "stage N".
std::string stage_name(uint8_t stage);

// One line of the trace, without its line end: "identity for the loader: acknowledgement 0xA1,
// country 226, platform 13, third byte 0, fourth byte 1: accepted".
std::string identity_words(const ModemIdentity& identity, const AcceptedIdentity& accepted);

// The line (with its line end) for standard error when the handshake refused the modem's platform
// or country: what it reported and what the firmware is for. Empty for any other outcome.
std::string refusal_line(const ModemIdentity& identity, const AcceptedIdentity& accepted);

}  // namespace realtime
