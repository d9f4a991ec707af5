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

// Told to the PC, one byte each: the erase begun and done after a stage's confirmation, the verdict
// on a whole image, and the errors, any of which ends a transfer in place of the verdict.
constexpr uint8_t REPORT_ERASING = 21;
constexpr uint8_t REPORT_ERASED = 22;
constexpr uint8_t REPORT_IMAGE_GOOD = 20;
constexpr uint8_t REPORT_LINE_CHECKSUM = 24;  // a record's checksum does not add up
constexpr uint8_t REPORT_BAD_CRC = 25;        // the image's CRC does not
constexpr uint8_t REPORT_GAP_TIMEOUT = 26;    // the PC paused too long within the stream
constexpr uint8_t REPORT_ERASE_ERROR = 27;
constexpr uint8_t REPORT_WRITE_ERROR = 28;
constexpr uint8_t REPORT_BAD_VOLTAGE = 29;  // the flash's programming voltage is out of range

}  // namespace modem
