// The modem's flash as a file, and the flash that a complete download should leave behind.
#pragma once

#include <cstdint>
#include <vector>

#include "image/firmware_image.h"

namespace modem {

// The flash after a complete download of `image`: its code stream's data records written into an
// erased flash. The loader's records do not show: the stage-4 handshake erases the flash again.
std::vector<uint8_t> flash_after_download(const FirmwareImage& image);

// Writes the whole flash (FLASH_SIZE bytes) to `path`; false with errno set on failure.
bool write_flash_file(const uint8_t* flash, const char* path);

}  // namespace modem
