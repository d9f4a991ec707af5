// Bringing the modem's download mode to attention before each transfer.
#pragma once

#include <cstdint>

#include "control/status.h"

extern int16_t platform_accepted;
extern int16_t country_accepted;
extern uint8_t handshake_reply[5];

// Wakes the modem, probes the rate, reads its identity into handshake_reply and the two accepted
// flags, then sends the stage code and confirmation, or one 0 byte. Uses the tick countdowns
// and port_settings.divisor (put back before it returns). Returns ST_HANDSHAKE_OK,
// ST_HANDSHAKE_FAILED, ST_WRONG_PLATFORM or ST_WRONG_COUNTRY; prints nothing.
StatusCode modem_handshake(uint16_t stage, uint16_t selector);
// The handshake, its phase line and the erase reports, with dots while the erase runs. True only
// when the erase ended with ST_ERASED; the outcome is in run_status either way.
bool look_for_modem(uint16_t stage, uint16_t selector);

void handshake_reset();  // flags and reply back to program start (tests)
