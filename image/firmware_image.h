// The firmware carried in the program: a loader stream and a code stream cut into six blocks, both
// raw Intel HEX records. Read-only; read through image_byte so a 16-bit build can keep each block in
// a segment of its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CODE_BLOCK_COUNT = 6;

struct LoaderBlock {
  const uint8_t* location;
  uint16_t length;
};

// Two parallel tables: the blocks' locations, then their lengths (each 1 to 65535).
struct CodeBlocks {
  const uint8_t* location[CODE_BLOCK_COUNT];
  uint16_t length[CODE_BLOCK_COUNT];
};

struct FirmwareImage {
  LoaderBlock loader;
  CodeBlocks code;
};

extern const FirmwareImage CARRIED_IMAGE;  // generated at build time
extern const uint16_t CARRIED_IMAGE_CRC;   // image_crc over CARRIED_IMAGE's code stream
// Fixed when the image is generated: true unless both streams are the maker's. A generated image
// has the release's shape but filler data; it must never reach a real modem's flash.
extern const bool CARRIED_IMAGE_GENERATED;
// The image the program sends and checks; tests point it at a doctored copy.
extern const FirmwareImage* firmware_image;

#if defined(MFW_FAR_IMAGE)
// DOS: the blocks lie above the program's 64 KB segment, at link addresses counted from its start
// (the PSP, which is also CS). A byte is read through FS pointed at its paragraph, so no offset
// ever passes 0xFFFF; only the block table holds the blocks' addresses.
#define IMAGE_BLOCK __attribute__((section(".far_blocks"), aligned(16)))
inline uint8_t image_byte(const uint8_t* block, uint16_t offset) {
  const uint32_t linear = reinterpret_cast<uint32_t>(block) + offset;
  uint16_t segment;
  __asm__("movw %%cs, %0" : "=r"(segment));
  segment = static_cast<uint16_t>(segment + (linear >> 4));
  uint8_t value;
  __asm__ volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                   : "=q"(value)
                   : "r"(segment), "r"(linear & 0xFu)
                   : "memory");
  return value;
}
#else
#define IMAGE_BLOCK
inline uint8_t image_byte(const uint8_t* block, uint16_t offset) { return block[offset]; }
#endif

void image_reset();
