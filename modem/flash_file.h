// The modem's flash as a file, and the flash that a complete download should leave behind.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/firmware_image.h"

namespace modem {

// The flash after a complete download of `image`: its code stream's data records written into an
// erased flash. The loader's records do not show: the stage-4 handshake erases the flash again.
std::vector<uint8_t> flash_after_download(const FirmwareImage& image);

// The lowest address at which two whole flashes (FLASH_SIZE bytes each) differ; none when equal.
std::optional<uint32_t> first_difference(const uint8_t* expected, const uint8_t* flash);

// Writes the whole flash (FLASH_SIZE bytes) to `path`; false with errno set on failure.
bool write_flash_file(const uint8_t* flash, const char* path);

}  // namespace modem
