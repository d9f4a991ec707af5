// The download mode's side of the exchange, as its own firmware defines it: what it listens for and
// what it answers. The PC's program keeps its own copy of these bytes; a test holds both against the
// bytes typed out, so that neither side can drift and still pass as agreeing with the other.
#pragma once

#include <cstdint>

namespace modem {

// Heard from the PC: the call that opens a handshake, at whatever rate the PC uses.
constexpr uint8_t WAKEUP_CALL[10] = {0xAA, 0x55, 0xAA, 0x55, 0xA5, 0x5A, 0xA5, 0x5A, 0xC3, 0x3C};
// Answered to it: any one of these.
constexpr uint8_t ACKNOWLEDGEMENTS[4] = {0xA1, 0xA2, 0xA4, 0xA8};
// The rate test: heard at 19200 bit/s, answered so that the PC reads it back at 9600 bit/s.
constexpr uint8_t RATE_PROBE = 0x96;
constexpr uint16_t PROBE_HEARD_DIVISOR = 6;
constexpr uint16_t PROBE_ANSWER_DIVISOR = 12;
// What the PC announces after the identity: the stage and its two-byte confirmation, or a refusal.
constexpr uint8_t LOADER_STAGE = 2;
constexpr uint8_t LOADER_STAGE_CONFIRMATION[2] = {0x4C, 0x31};
constexpr uint8_t CODE_STAGE = 4;
constexpr uint8_t CODE_STAGE_CONFIRMATION[2] = {0x43, 0x32};
constexpr uint8_t REFUSED = 0;
// The country that every PC accepts.
constexpr uint8_t ANY_COUNTRY = 0xE2;

}  // namespace modem
