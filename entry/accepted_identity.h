// What the carried firmware is for, as the real-time machine needs it to tell a refused modem:
// the program's acceptance tables and the handshake's outcomes. Shared by the Linux and Windows
// entries, the only places that name both the program and a machine.
#pragma once

#include <iterator>

#include "control/status.h"
#include "platform/realtime/modem_identity_text.h"
#include "protocol/protocol_constants.h"

inline realtime::AcceptedIdentity accepted_identity() {
  realtime::AcceptedIdentity a;
  a.platforms.assign(std::begin(PLATFORM_CODES), std::end(PLATFORM_CODES));
  a.countries.assign(std::begin(COUNTRY_CODES), std::end(COUNTRY_CODES));
  a.country_wildcard = COUNTRY_WILDCARD;
  a.accepted = ST_HANDSHAKE_OK;
  a.wrong_platform = ST_WRONG_PLATFORM;
  a.wrong_country = ST_WRONG_COUNTRY;
  return a;
}
