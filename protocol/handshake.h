// Bringing the modem's download mode to attention before each transfer.
#pragma once

#include <cstdint>

#include "control/status.h"

extern int16_t platform_accepted;
extern int16_t country_accepted;
extern uint8_t handshake_reply[5];

StatusCode modem_handshake(uint16_t stage, uint16_t selector);
bool look_for_modem(uint16_t stage, uint16_t selector);

void handshake_reset();
