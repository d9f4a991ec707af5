// The check of the carried code stream: the CRC itself, what it catches, and what it ignores.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "image/firmware_image.h"
#include "image/image_crc.h"

namespace {

using Cuts = std::array<uint16_t, CODE_BLOCK_COUNT>;

// The carried streams copied, so single bytes can be damaged, and cut into blocks at will.
class DoctoredImage : public ::testing::Test {
 protected:
  // Joins the code blocks into one vector, noting where each block starts in it, and copies the
  // loader. Tests can then damage single bytes and cut the stream again without touching the
  // carried image.
  void SetUp() override {
    image_reset();
    const CodeBlocks& code = CARRIED_IMAGE.code;
    for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
      block_starts[b] = stream.size();
      stream.insert(stream.end(), code.location[b], code.location[b] + code.length[b]);
    }
    loader.assign(CARRIED_IMAGE.loader.location, CARRIED_IMAGE.loader.location + CARRIED_IMAGE.loader.length);
  }
  // crc_of leaves firmware_image pointing at this fixture's table, so image_reset runs after each
  // test as well as before it.
  void TearDown() override { image_reset(); }

  // Points the program at `bytes` cut into the given block lengths.
  uint16_t crc_of(const std::vector<uint8_t>& bytes, const Cuts& cuts) {
    // Lays the cuts end to end over `bytes`. The cuts must add up to bytes.size(), which is
    // checked. It then points firmware_image at the doctored table and lets image_crc read it.
    size_t at = 0;
    for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
      doctored.code.location[b] = bytes.data() + at;
      doctored.code.length[b] = cuts[b];
      at += cuts[b];
    }
    EXPECT_EQ(at, bytes.size());
    // The loader copy goes in as well, so damage to it can be shown to leave the code check
    // unchanged.
    doctored.loader = {loader.data(), static_cast<uint16_t>(loader.size())};
    firmware_image = &doctored;
    return image_crc();
  }
  // The whole copied stream, cut as the carried image is cut.
  uint16_t crc_of_stream() { return crc_of(stream, carried_cuts()); }
  static Cuts carried_cuts() {
    Cuts cuts{};
    for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) cuts[b] = CARRIED_IMAGE.code.length[b];
    return cuts;
  }

  std::vector<uint8_t> stream;
  std::array<size_t, CODE_BLOCK_COUNT> block_starts{};
  std::vector<uint8_t> loader;
  FirmwareImage doctored{};
};

// The standard nine-digit check input gives 0x6F91 however it is cut: both cut lists add up to 9.
TEST_F(DoctoredImage, CheckValueOverTheStandardNineDigits) {
  const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc_of(digits, {1, 1, 1, 2, 2, 2}), 0x6F91);
  EXPECT_EQ(crc_of(digits, {4, 1, 1, 1, 1, 1}), 0x6F91);
}

// With zero bytes no division step runs, and the result is the initial value 0xFFFF.
TEST_F(DoctoredImage, NoBytesLeaveTheInitialValue) { EXPECT_EQ(crc_of({}, {0, 0, 0, 0, 0, 0}), 0xFFFF); }

// A stale accumulator left by earlier work must not leak into the result; image_crc starts again
// from its initial value.
TEST_F(DoctoredImage, StartsFromTheInitialValueOnEveryCall) {
  crc_accumulator = 0x1234;
  EXPECT_EQ(image_crc(), CARRIED_IMAGE_CRC);
  EXPECT_EQ(image_crc(), CARRIED_IMAGE_CRC);
}

TEST_F(DoctoredImage, CarriedImageMatchesItsExpectedValue) {
  EXPECT_EQ(image_crc(), CARRIED_IMAGE_CRC);
  EXPECT_EQ(crc_of_stream(), CARRIED_IMAGE_CRC);
}

// Flips one bit, the top bit or all eight bits at the first, a middle and the last byte of each
// block. After each flip the byte is restored, and the final check proves that every flip was
// undone.
TEST_F(DoctoredImage, AnyDamagedCodeByteIsCaught) {
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
    const size_t length = CARRIED_IMAGE.code.length[b];
    // First byte, one inside and the last byte of every block; one bit or all of them.
    for (size_t offset : {size_t{0}, length / 3, length - 1}) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        stream[block_starts[b] + offset] ^= flip;
        EXPECT_NE(crc_of_stream(), CARRIED_IMAGE_CRC) << "block " << b << " offset " << offset;
        stream[block_starts[b] + offset] ^= flip;
      }
    }
  }
  EXPECT_EQ(crc_of_stream(), CARRIED_IMAGE_CRC);
}

// Damages the loader's first, middle and last bytes; the check covers only the code stream, so its
// value stays the same.
TEST_F(DoctoredImage, LoaderIsNotCovered) {
  for (size_t offset : {size_t{0}, loader.size() / 2, loader.size() - 1}) loader[offset] ^= 0xFF;
  EXPECT_EQ(crc_of_stream(), CARRIED_IMAGE_CRC);
}

// Four other cuttings of the same 321714 bytes, for example 6 × 53619, or 4 × 65535 + 59573 + 1.
// All give the same value, so no state carries over between blocks.
TEST_F(DoctoredImage, BlockBoundariesPlayNoPart) {
  if (MFW_MAKER_IMAGE) GTEST_SKIP() << "the build carries a maker's image, not the release shape";
  ASSERT_EQ(stream.size(), 321714u);
  const Cuts other_cuts[] = {
      {53619, 53619, 53619, 53619, 53619, 53619},
      {65535, 65535, 65535, 65535, 59573, 1},
      {1, 65535, 65535, 65535, 65535, 59573},
      {21744, 60005, 60005, 60005, 60005, 59950},
  };
  for (const Cuts& cuts : other_cuts) EXPECT_EQ(crc_of(stream, cuts), CARRIED_IMAGE_CRC);
}

// The reflected division one bit at a time, as the check is defined.
uint16_t divide_bitwise(uint16_t accumulator, uint8_t byte) {
  accumulator ^= byte;
  for (int bit = 0; bit < 8; ++bit)
    accumulator = (accumulator & 1) ? static_cast<uint16_t>((accumulator >> 1) ^ 0x8408) : accumulator >> 1;
  return accumulator;
}

// Tries all 65536 × 256 pairs of accumulator and byte. Only the first five mismatches are
// reported, so one fault does not produce millions of messages.
TEST(CrcStep, AgreesWithBitwiseDivisionForEveryAccumulatorAndByte) {
  uint32_t mismatches = 0;
  for (uint32_t accumulator = 0; accumulator <= 0xFFFF; ++accumulator) {
    for (uint32_t byte = 0; byte <= 0xFF; ++byte) {
      crc_accumulator = static_cast<uint16_t>(accumulator);
      crc_step(static_cast<uint8_t>(byte));
      const uint16_t want = divide_bitwise(static_cast<uint16_t>(accumulator), static_cast<uint8_t>(byte));
      if (crc_accumulator != want && ++mismatches <= 5)
        ADD_FAILURE() << std::hex << "accumulator " << accumulator << " byte " << byte << ": "
                      << crc_accumulator << " instead of " << want;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // crc_step leaves crc_accumulator at whatever the last pair gave, so the image state is reset
  // afterwards.
  image_reset();
}

}  // namespace
