// The Intel HEX record carried as raw bytes: length, address (high byte first), type, data, checksum.
#pragma once

#include <cstdint>

struct ImageRecord {
  static constexpr uint8_t LENGTH = 0;
  static constexpr uint8_t ADDRESS = 1;  // two bytes, high first
  static constexpr uint8_t TYPE = 3;
  static constexpr uint8_t DATA = 4;
  static constexpr uint8_t OVERHEAD = 5;  // header and checksum around the data

  static constexpr uint8_t DATA_RECORD = 0x00;
  static constexpr uint8_t END_OF_FILE = 0x01;
  static constexpr uint8_t EXTENDED_SEGMENT_ADDRESS = 0x02;
  static constexpr uint8_t START_SEGMENT_ADDRESS = 0x03;

  static constexpr uint8_t MAX_DATA = 16;
};
