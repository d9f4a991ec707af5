// CRC-16/MCRF4XX over the code stream, to catch a damaged image before the modem is touched.
#pragma once

#include <cstdint>

constexpr uint16_t CRC_INITIAL = 0xFFFF;

extern uint16_t crc_accumulator;

void crc_step(uint8_t byte);  // folds one byte into crc_accumulator
uint16_t image_crc();         // over every code block of *firmware_image, in table order
