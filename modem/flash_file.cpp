/*
 * Rebuilds the flash a complete download should leave by replaying the code blocks' record stream
 * into an erased flash-sized buffer, compares two flashes, and writes one to a file.
 */
#include "modem/flash_file.h"

#include <cstdio>

#include "image/image_record.h"
#include "modem/download_modem.h"

namespace modem {

std::vector<uint8_t> flash_after_download(const FirmwareImage& image) {
  std::vector<uint8_t> stream;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
    for (uint16_t i = 0; i < image.code.length[b]; ++i) {
      stream.push_back(image_byte(image.code.location[b], i));
    }
  }

  std::vector<uint8_t> flash(FLASH_SIZE, ERASED);
  uint32_t base = 0;
  // Stops at a record whose data runs past the stream's end or at the end-of-file record; other
  // record types are skipped.
  for (size_t at = 0; at + ImageRecord::OVERHEAD <= stream.size();) {
    const uint8_t* record = &stream[at];
    uint8_t length = record[ImageRecord::LENGTH];
    if (at + ImageRecord::OVERHEAD + length > stream.size()) break;
    uint16_t address =
        static_cast<uint16_t>(record[ImageRecord::ADDRESS] << 8 | record[ImageRecord::ADDRESS + 1]);
    const uint8_t* data = record + ImageRecord::DATA;
    switch (record[ImageRecord::TYPE]) {
      case ImageRecord::DATA_RECORD:
        for (uint16_t i = 0; i < length; ++i) {
          // The offset wraps within 16 bits before the base is added: base 0x10000, address
          // 0xFFFF, i 1 gives 0x10000.
          flash[(base + static_cast<uint16_t>(address + i)) % FLASH_SIZE] = data[i];
        }
        break;
      case ImageRecord::EXTENDED_SEGMENT_ADDRESS:
        // Segment 0x1234 gives base 0x12340.
        base = static_cast<uint32_t>(data[0] << 8 | data[1]) * 16;
        break;
      default: break;
    }
    if (record[ImageRecord::TYPE] == ImageRecord::END_OF_FILE) break;
    at += ImageRecord::OVERHEAD + length;
  }
  return flash;
}

std::optional<uint32_t> first_difference(const uint8_t* expected, const uint8_t* flash) {
  for (uint32_t address = 0; address < FLASH_SIZE; ++address) {
    if (expected[address] != flash[address]) return address;
  }
  return std::nullopt;
}

bool write_flash_file(const uint8_t* flash, const char* path) {
  std::FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  bool ok = std::fwrite(flash, 1, FLASH_SIZE, file) == FLASH_SIZE;
  // The file is closed even when the write fell short.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace modem
