// Which image the program works on. CARRIED_IMAGE itself is generated at build time.
#include "image/firmware_image.h"

#include "image/image_crc.h"

constinit const FirmwareImage* firmware_image = &CARRIED_IMAGE;

void image_reset() {
  firmware_image = &CARRIED_IMAGE;
  crc_accumulator = CRC_INITIAL;
}
