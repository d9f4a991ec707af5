// CRC-16/MCRF4XX in its shift form: no table, a few shifts on 16-bit values per byte.
#include "image/image_crc.h"

#include "image/firmware_image.h"

uint16_t crc_accumulator = CRC_INITIAL;

void crc_step(uint8_t byte) {
  uint8_t x = static_cast<uint8_t>(crc_accumulator ^ byte);
  x = static_cast<uint8_t>(x ^ (x << 4));
  crc_accumulator = static_cast<uint16_t>((crc_accumulator >> 8) ^ (x << 8) ^ (x << 3) ^ (x >> 4));
}

uint16_t image_crc() {
  crc_accumulator = CRC_INITIAL;
  const CodeBlocks& code = firmware_image->code;
  for (size_t block = 0; block < CODE_BLOCK_COUNT; ++block) {
    const uint8_t* location = code.location[block];
    const uint16_t length = code.length[block];
    for (uint16_t offset = 0; offset < length; ++offset) crc_step(image_byte(location, offset));
  }
  return crc_accumulator;
}
