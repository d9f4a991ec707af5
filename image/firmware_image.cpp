// placeholder: a tiny image until the generator lands
#include "image/firmware_image.h"
static const uint8_t LOADER[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
static const uint8_t CODE[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
const FirmwareImage CARRIED_IMAGE = {{LOADER, 5}, {{CODE, CODE, CODE, CODE, CODE, CODE}, {5, 5, 5, 5, 5, 5}}};
const uint16_t CARRIED_IMAGE_CRC = 0;
const FirmwareImage* firmware_image = &CARRIED_IMAGE;
void image_reset() { firmware_image = &CARRIED_IMAGE; }
