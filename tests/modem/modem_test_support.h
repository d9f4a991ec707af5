// Small helpers for the modem tests: Intel HEX records in their raw form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "image/image_record.h"

namespace modem_test {

using Bytes = std::vector<uint8_t>;

// Builds one record as raw bytes: the data length, the address high byte first, the type, the
// data, then a checksum.
inline Bytes record(uint8_t type, uint16_t address, std::initializer_list<uint8_t> data) {
  Bytes r;
  r.push_back(static_cast<uint8_t>(data.size()));
  r.push_back(static_cast<uint8_t>(address >> 8));
  r.push_back(static_cast<uint8_t>(address));
  r.push_back(type);
  for (uint8_t b : data) r.push_back(b);
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  // The checksum is the two's complement of the byte sum, so all bytes of the record sum to zero
  // mod 256; for example, a sum of 0x0E gives 0xF2.
  r.push_back(static_cast<uint8_t>(-sum));
  return r;
}

inline Bytes segment_record(uint16_t segment) {
  // The segment goes as two data bytes, high byte first, at address 0.
  return record(ImageRecord::EXTENDED_SEGMENT_ADDRESS, 0,
                {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}

inline Bytes end_record() { return record(ImageRecord::END_OF_FILE, 0, {}); }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  // Parts are appended in the order given.
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace modem_test
