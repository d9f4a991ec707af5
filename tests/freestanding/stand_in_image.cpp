// A few bytes in place of the carried image: 321 KB cannot be addressed with the 16-bit relocations
// of this link (a DOS build keeps each block in a segment of its own). Same tables, same walkers.
#include "image/firmware_image.h"

namespace {

// An extended segment address record for 0x8000, then the end of file record, in six pieces.
const uint8_t CODE[12] = {0x02, 0x00, 0x00, 0x02, 0x80, 0x00, 0x7C, 0x00, 0x00, 0x00, 0x01, 0xFF};
const uint8_t LOADER[12] = {0x02, 0x00, 0x00, 0x02, 0xC0, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x01, 0xFF};

}  // namespace

const FirmwareImage CARRIED_IMAGE = {
    {LOADER, sizeof LOADER}, {{CODE, CODE + 2, CODE + 4, CODE + 6, CODE + 8, CODE + 10}, {2, 2, 2, 2, 2, 2}}};

const uint16_t CARRIED_IMAGE_CRC = 0x2FD7;
const bool CARRIED_IMAGE_GENERATED = true;
