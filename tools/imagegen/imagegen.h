// The firmware image tool: makes the loader and code streams that the program carries, either
// generated in the release shape or packed from a maker's Intel HEX text files, and writes them
// out as the C++ source of CARRIED_IMAGE (six code blocks and the expected check value).
//
// Streams are raw Intel HEX records: length, address (high byte first), type, data, checksum; no
// colon, no ASCII hex, no line ends. Bad input is refused with an ImageError whose text names the
// file, the line and the fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image/firmware_image.h"
#include "image/image_record.h"

namespace imagegen {

using Bytes = std::vector<uint8_t>;

constexpr size_t BLOCK_COUNT = CODE_BLOCK_COUNT;
constexpr size_t MAX_BLOCK_LENGTH = 65535;  // blocks are walked with 16-bit counts
constexpr size_t MAX_RECORD_DATA = ImageRecord::MAX_DATA;
using BlockLengths = std::array<size_t, BLOCK_COUNT>;

// The release: loader 5626 bytes, code 321714 bytes in these six blocks.
constexpr size_t RELEASE_LOADER_LENGTH = 5626;
constexpr BlockLengths RELEASE_BLOCK_LENGTHS = {59950, 60005, 60005, 60005, 60005, 21744};

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Streams {
  Bytes loader;
  Bytes code;
};

// ---- The generated default ----------------------------------------------------------------------

// One record onto the end of a stream, its checksum computed.
void append_record(Bytes& stream, uint8_t type, uint16_t address, const Bytes& data);

// Both streams in exactly the release shape, data bytes from a fixed-seed generator: the same bytes
// on every run. Throws std::logic_error if the result strays from the release shape.
Streams default_streams();

// What a walk over a stream's records finds; the generator's own check of its output.
struct StreamShape {
  size_t records = 0;
  size_t data_records = 0;
  size_t short_data_records = 0;  // fewer than 16 bytes
  size_t segment_records = 0;     // extended segment address
  size_t data_bytes = 0;
  uint16_t first_segment = 0;
  uint16_t start_segment = 0;
  uint16_t start_offset = 0;
  std::vector<size_t> data_record_starts;  // stream offsets
};
// Throws std::logic_error when a record is malformed or breaks the carried shape.
StreamShape walk_stream(const Bytes& stream);

// ---- Intel HEX text ----------------------------------------------------------------------------

// Text lines to raw records. file_name only names the file in messages.
Bytes read_hex(std::string_view text, const std::string& file_name);
// Raw records to maker-style text: upper-case hex, CR LF line ends.
std::string write_hex(const Bytes& stream);

// ---- Packing -----------------------------------------------------------------------------------

// CRC-16/MCRF4XX (reflected, polynomial 0x8408, initial 0xFFFF, no final XOR), bit by bit.
uint16_t mcrf4xx(const uint8_t* bytes, size_t count);
inline uint16_t mcrf4xx(const Bytes& bytes) { return mcrf4xx(bytes.data(), bytes.size()); }

// Six non-empty near-equal blocks (the earlier ones a byte longer where it does not divide).
BlockLengths near_equal_blocks(size_t stream_length);

struct CarriedImage {
  Bytes loader;
  Bytes code;
  BlockLengths blocks{};
  uint16_t expected_crc = 0;  // over the code as it should be
  bool generated = true;      // not both streams the maker's
};

// Checks the sizes the block table can hold, then computes the expected check value.
CarriedImage pack(Streams streams, const BlockLengths& blocks);

// Flips every bit of the code byte in the middle of the stream, leaving the expected check value
// as it was: a damaged copy of a good image.
void corrupt(CarriedImage& image);

// The C++ source defining CARRIED_IMAGE and CARRIED_IMAGE_CRC.
std::string carried_image_source(const CarriedImage& image, std::string_view origin);

}  // namespace imagegen
