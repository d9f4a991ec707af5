// The handshake's bytes and the modem's reports as they go over the wire, typed out here and nowhere
// else in the tests. Tests build what they expect from these, never from the program's or the modem's
// own definitions, so a typo in either side's copy fails a test instead of agreeing with itself.
#pragma once

#include <cstdint>

namespace wire {

constexpr uint8_t WAKEUP[10] = {0xAA, 0x55, 0xAA, 0x55, 0xA5, 0x5A, 0xA5, 0x5A, 0xC3, 0x3C};
constexpr uint8_t ACKS[4] = {0xA1, 0xA2, 0xA4, 0xA8};
constexpr uint8_t PROBE = 0x96;
constexpr uint16_t PROBE_SENT_DIVISOR = 6;   // 19200 bit/s
constexpr uint16_t PROBE_READ_DIVISOR = 12;  // 9600 bit/s
constexpr uint8_t LOADER_STAGE = 2;
constexpr uint8_t CODE_STAGE = 4;
constexpr uint8_t LOADER_CONFIRMATION[2] = {0x4C, 0x31};
constexpr uint8_t CODE_CONFIRMATION[2] = {0x43, 0x32};
constexpr uint8_t REFUSAL = 0;

// The modem's reports.
constexpr uint8_t DOWNLOAD_OK = 20;
constexpr uint8_t ERASING = 21;
constexpr uint8_t ERASED = 22;
constexpr uint8_t LINE_CHECKSUM = 24;
constexpr uint8_t BAD_CRC = 25;
constexpr uint8_t GAP_TIMEOUT = 26;
constexpr uint8_t ERASE_ERROR = 27;
constexpr uint8_t WRITE_ERROR = 28;
constexpr uint8_t BAD_VOLTAGE = 29;

}  // namespace wire
