// The carried firmware walked as the modem's loader will read it: record by record, straight
// across block boundaries.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/firmware_image.h"
#include "image/image_record.h"

namespace {

// One stretch of a stream: `location` points at its first byte and `length` counts its bytes.
// Walker reads a list of these one after another as a single stream, so a record may begin in one
// Block and end in the next.
struct Block {
  const uint8_t* location;
  uint16_t length;
};

// One record as the walker read it, with its fields in stream order. `start` counts bytes from the
// first byte of the first block, not from the block the record began in.
struct Record {
  size_t start;  // offset in the stream
  uint8_t length;
  uint16_t address;
  uint8_t type;
  std::vector<uint8_t> data;
  uint8_t checksum;
  uint8_t sum;  // of all its bytes
  // Offset just past the record: its data plus the bytes that are not data
  // (ImageRecord::OVERHEAD). The block-boundary test checks `start < boundary < end()` against it.
  size_t end() const { return start + length + ImageRecord::OVERHEAD; }
};

// Reads a stream through image_byte, one block after the other.
class Walker {
 public:
  // Takes the block list by value; block_, offset_ and position_ all start at zero, so walking
  // begins at the first byte of the first block.
  explicit Walker(std::vector<Block> blocks) : blocks_(std::move(blocks)) {}
  // True once block_ has moved past the last block. An empty block list is at its end at once, so
  // records_of returns no records for it.
  bool at_end() const { return block_ == blocks_.size(); }
  // Reads the byte at offset_ of the current block through image_byte. position_ counts across
  // blocks. When offset_ reaches the block's length, the walker moves to offset 0 of the next
  // block, so one record can span a block boundary without a gap.
  uint8_t next() {
    const uint8_t byte = image_byte(blocks_[block_].location, offset_);
    ++position_;
    if (++offset_ == blocks_[block_].length) {
      ++block_;
      offset_ = 0;
    }
    return byte;
  }
  // Reads the fields in the order they lie: length, address high byte, address low byte, type,
  // `length` data bytes, then the checksum. Each byte also goes into r.sum. Example: the end
  // record 00 00 00 01 FF sums to 0x100, which is 0 in eight bits.
  Record record() {
    Record r{};
    r.start = position_;
    r.length = take(r.sum);
    // The address is big-endian: the first byte becomes the high byte, so 0x12 then 0x34 gives
    // 0x1234.
    r.address = static_cast<uint16_t>(take(r.sum) << 8);
    r.address = static_cast<uint16_t>(r.address | take(r.sum));
    r.type = take(r.sum);
    // A uint8_t index is enough here because r.length is itself a uint8_t, at most 255.
    for (uint8_t i = 0; i < r.length; ++i) r.data.push_back(take(r.sum));
    r.checksum = take(r.sum);
    return r;
  }

 private:
  // Throws instead of reading on when the blocks run out mid-record. A truncated stream then fails
  // the test rather than reading past the last block.
  uint8_t take(uint8_t& sum) {
    if (at_end()) throw std::runtime_error("stream ends inside a record");
    const uint8_t byte = next();
    sum = static_cast<uint8_t>(sum + byte);
    return byte;
  }
  std::vector<Block> blocks_;
  size_t block_ = 0;
  // uint16_t, like a Block's length, so a block of up to 65535 bytes can be walked.
  uint16_t offset_ = 0;
  size_t position_ = 0;
};

// Reads whole records until the walker is at the end. A stream whose last record is cut short
// throws from take() inside record().
std::vector<Record> records_of(std::vector<Block> blocks) {
  Walker walker(std::move(blocks));
  std::vector<Record> records;
  while (!walker.at_end()) records.push_back(walker.record());
  return records;
}

// Builds the code stream's blocks from the carried table, in table order, which is the order the
// stream is read.
std::vector<Block> code_blocks() {
  std::vector<Block> blocks;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b)
    blocks.push_back({CARRIED_IMAGE.code.location[b], CARRIED_IMAGE.code.length[b]});
  return blocks;
}

// Big-endian 16-bit value from two data bytes: {0xC0, 0x00} at 0 gives 0xC000.
uint16_t word(const std::vector<uint8_t>& data, size_t at) {
  return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

// The shape one carried stream must have: its byte length, record counts by kind, data byte total,
// and the segment and start values it must name.
struct ReleaseStream {
  const char* name;
  std::vector<Block> blocks;
  size_t length, records, data_records;
  std::optional<size_t> full_data_records;  // of 16 bytes, where the release names them
  size_t segment_records, data_bytes;
  uint16_t first_segment, start_segment, start_offset, entry_segment;
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const ReleaseStream& stream, std::ostream* out) { *out << stream.name; }

class CarriedStream : public ::testing::TestWithParam<ReleaseStream> {};

// Walks the whole stream as records and checks every record's checksum and placement, then the
// counts and the closing four records.
TEST_P(CarriedStream, HasTheReleaseShape) {
  if (MFW_MAKER_IMAGE) GTEST_SKIP() << "the build carries a maker's image, not the release shape";
  const ReleaseStream& want = GetParam();
  const std::vector<Record> records = records_of(want.blocks);
  // The blocks' lengths added up must equal the release length before the records are looked at.
  size_t length = 0;
  for (const Block& block : want.blocks) length += block.length;
  EXPECT_EQ(length, want.length);

  size_t data_records = 0, full_data_records = 0, segment_records = 0, data_bytes = 0;
  // Within a segment each data record must start where the one before would end if it were full.
  // next_address steps by MAX_DATA and goes back to 0 at each segment record.
  uint16_t next_address = 0;
  bool short_seen = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    SCOPED_TRACE("record " + std::to_string(i) + " at " + std::to_string(r.start));
    // A record whose bytes, checksum included, sum to 0 in eight bits has a correct checksum.
    ASSERT_EQ(r.sum, 0) << "checksum";
    if (r.type == ImageRecord::DATA_RECORD) {
      // A data record first in the stream would have no segment to lie in.
      ASSERT_GT(i, 0u);
      EXPECT_FALSE(short_seen) << "a short data record is not the last of its segment";
      EXPECT_EQ(r.address, next_address);
      ASSERT_GE(r.length, 1);
      ASSERT_LE(r.length, ImageRecord::MAX_DATA);
      short_seen = r.length < ImageRecord::MAX_DATA;
      // Steps by MAX_DATA and not by r.length. A short record therefore leaves the next expected
      // address where only a new segment can follow, which short_seen also enforces.
      next_address = static_cast<uint16_t>(next_address + ImageRecord::MAX_DATA);
      ++data_records;
      full_data_records += r.length == ImageRecord::MAX_DATA;
      data_bytes += r.length;
    } else if (r.type == ImageRecord::EXTENDED_SEGMENT_ADDRESS) {
      EXPECT_EQ(r.length, 2);
      EXPECT_EQ(r.address, 0);
      // A segment record starts its data again at offset 0 and allows one more short record.
      next_address = 0;
      short_seen = false;
      ++segment_records;
    } else {
      // Start and end: only the last two records.
      EXPECT_GE(i + 2, records.size()) << "type " << int(r.type);
    }
  }
  EXPECT_EQ(records.size(), want.records);
  EXPECT_EQ(data_records, want.data_records);
  // Checked only where the release names the count; the code stream leaves it unset.
  if (want.full_data_records) {
    EXPECT_EQ(full_data_records, *want.full_data_records);
  }
  EXPECT_EQ(segment_records, want.segment_records);
  EXPECT_EQ(data_bytes, want.data_bytes);

  // Needs the first segment record and the closing four, so at least five records.
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(records[0].type, ImageRecord::EXTENDED_SEGMENT_ADDRESS);
  EXPECT_EQ(word(records[0].data, 0), want.first_segment);

  // The closing four: the reset entry at 0xFFFF0, a far jump there, the start address, the end.
  const Record& reset_segment = records[records.size() - 4];
  // The last four records are, in order: the segment record for 0xFFFF, the reset entry, the start
  // address and the end record.
  const Record& reset_entry = records[records.size() - 3];
  const Record& start = records[records.size() - 2];
  const Record& end = records[records.size() - 1];
  EXPECT_EQ(reset_segment.type, ImageRecord::EXTENDED_SEGMENT_ADDRESS);
  EXPECT_EQ(word(reset_segment.data, 0), 0xFFFF);
  EXPECT_EQ(reset_entry.type, ImageRecord::DATA_RECORD);
  EXPECT_EQ(reset_entry.address, 0);
  ASSERT_EQ(reset_entry.length, 16);
  // The jump's five bytes are the opcode 0xEA, then offset 0x0000, then the segment with its low
  // byte first.
  const std::vector<uint8_t> far_jump(reset_entry.data.begin(), reset_entry.data.begin() + 5);
  EXPECT_EQ(far_jump, (std::vector<uint8_t>{0xEA, 0x00, 0x00, static_cast<uint8_t>(want.entry_segment),
                                            static_cast<uint8_t>(want.entry_segment >> 8)}));
  EXPECT_EQ(start.type, ImageRecord::START_SEGMENT_ADDRESS);
  ASSERT_EQ(start.length, 4);
  EXPECT_EQ(start.address, 0);
  EXPECT_EQ(word(start.data, 0), want.start_segment);
  EXPECT_EQ(word(start.data, 2), want.start_offset);
  EXPECT_EQ(end.type, ImageRecord::END_OF_FILE);
  EXPECT_EQ(end.length, 0);
  EXPECT_EQ(end.address, 0);
  // The end record's checksum makes its bytes sum to zero: 0x01 (type) + 0xFF = 0x100.
  EXPECT_EQ(end.checksum, 0xFF);
}

// Worked check on the loader's counts: 266 data records + 4 segment records + start + end = 272
// records. Its 265 full records of 16 bytes give 4240 bytes, and one short record of 14 bytes
// brings that to 4254. For the code stream, 15317 + 16 + 2 = 15335.
INSTANTIATE_TEST_SUITE_P(
    Release, CarriedStream,
    ::testing::Values(
        // The loader starts from the reset entry (FFFF:0000), which jumps to where it lies.
        ReleaseStream{"loader",
                      {{CARRIED_IMAGE.loader.location, CARRIED_IMAGE.loader.length}},
                      5626,
                      272,
                      266,
                      265,
                      4,
                      4254,
                      0xC000,
                      0xFFFF,
                      0x0000,
                      0xC000},
        ReleaseStream{"code", code_blocks(), 321714, 15335, 15317, std::nullopt, 16, 245003, 0x8000, 0x8000,
                      0x0000, 0x8000}),
    [](const ::testing::TestParamInfo<ReleaseStream>& stream) { return std::string(stream.param.name); });

// The release's six block lengths, and each cut between two blocks falls strictly inside a data
// record, never between records or inside another kind.
TEST(CarriedCodeBlocks, HaveTheReleaseLengthsAndCutInsideDataRecords) {
  if (MFW_MAKER_IMAGE) GTEST_SKIP() << "the build carries a maker's image, not the release shape";
  // These lengths add up to the code stream's 321714 bytes: 59950 + 4 × 60005 + 21744.
  const uint16_t release[CODE_BLOCK_COUNT] = {59950, 60005, 60005, 60005, 60005, 21744};
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) EXPECT_EQ(CARRIED_IMAGE.code.length[b], release[b]);

  const std::vector<Record> records = records_of(code_blocks());
  size_t boundary = 0;
  // Only the five cuts between blocks are checked; the end of the last block is the end of the
  // stream.
  for (size_t b = 0; b + 1 < CODE_BLOCK_COUNT; ++b) {
    boundary += CARRIED_IMAGE.code.length[b];
    bool inside_data = false;
    for (const Record& r : records)
      if (r.start < boundary && boundary < r.end()) inside_data = r.type == ImageRecord::DATA_RECORD;
    EXPECT_TRUE(inside_data) << "boundary after block " << b << " at " << boundary;
  }
}

}  // namespace
