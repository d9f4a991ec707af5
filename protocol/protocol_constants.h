// Bytes of the download-mode exchange, shared by the PC side and the modem peer.
#pragma once

#include <cstdint>

constexpr uint8_t WAKEUP_SEQUENCE[10] = {0xAA, 0x55, 0xAA, 0x55, 0xA5, 0x5A, 0xA5, 0x5A, 0xC3, 0x3C};
constexpr uint8_t ACK_VALUES[4] = {0xA1, 0xA2, 0xA4, 0xA8};
constexpr uint8_t PROBE_BYTE = 0x96;
constexpr uint8_t CONFIRMATION_1[2] = {0x4C, 0x31};  // follows stage code 2
constexpr uint8_t CONFIRMATION_2[2] = {0x43, 0x32};  // follows stage code 4

constexpr uint16_t PLATFORM_CODES[4] = {13, 12, 2, 9};
constexpr uint16_t COUNTRY_CODES[1] = {0};
constexpr uint16_t COUNTRY_WILDCARD = 0xE2;

constexpr uint8_t STAGE_LOADER = 2;
constexpr uint8_t STAGE_CODE = 4;
constexpr uint8_t REFUSAL_BYTE = 0;

// The rate probe goes out at 19200 bit/s and is read back at 9600 bit/s.
constexpr uint8_t PROBE_SEND_DIVISOR = 6;
constexpr uint8_t PROBE_LISTEN_DIVISOR = 12;
