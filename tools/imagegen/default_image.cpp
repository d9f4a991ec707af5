// The default firmware: the release's record layout filled with our own deterministic bytes.
#include <iterator>
#include <stdexcept>
#include <string>

#include "tools/imagegen/imagegen.h"

namespace imagegen {

// Writes the length, the address high byte first, the type and the data, then a checksum that
// makes the record's bytes sum to zero mod 256, which walk_stream checks.
void append_record(Bytes& stream, uint8_t type, uint16_t address, const Bytes& data) {
  const size_t start = stream.size();
  stream.push_back(static_cast<uint8_t>(data.size()));
  stream.push_back(static_cast<uint8_t>(address >> 8));
  stream.push_back(static_cast<uint8_t>(address));
  stream.push_back(type);
  stream.insert(stream.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (size_t i = start; i < stream.size(); ++i) sum = static_cast<uint8_t>(sum + stream[i]);
  // Negating the 8-bit sum wraps mod 256: a sum of 0x2C gives 0xD4, and 0x2C + 0xD4 = 0x100, which
  // is zero in a byte.
  stream.push_back(static_cast<uint8_t>(-sum));
}

namespace {

// The x86 reset entry is physical 0xFFFF0, offset 0 of segment 0xFFFF.
constexpr uint16_t RESET_SEGMENT = 0xFFFF;
// build writes it as EA, offset 0 as two zero bytes, then the entry segment low byte first: EA 00
// 00 00 C0 for segment 0xC000.
constexpr uint8_t FAR_JUMP = 0xEA;  // JMP ptr16:16: opcode, offset, segment, low bytes first
constexpr uint8_t ERASED = 0xFF;    // erased flash, behind the jump

// One run of data records after an extended segment address record: addresses 0, 16, 32 ... and
// the last record possibly shorter.
struct Segment {
  // The value carried by the run's extended segment address record, written high byte first.
  uint16_t segment;
  uint16_t records;
  // Bytes in the run's final record; 16 means it is full, and 0 would make an empty data record
  // that walk_stream refuses.
  uint8_t last_length;
};

struct Layout {
  // Points at a constexpr array; segment_count is its length.
  const Segment* segments;
  size_t segment_count;
  uint16_t start_segment;  // of the start segment address record
  uint16_t entry_segment;  // where the reset entry's far jump goes (offset 0)
  // Seeds the layout's own ByteSource, so the loader and the code draw different bytes.
  uint32_t seed;
};

// The loader sits at 0xC0000 and starts from the reset entry, which jumps to it.
constexpr Segment LOADER_SEGMENTS[] = {
    {0xC000, 128, 16},
    {0xC080, 128, 16},
    {0xC100, 9, 14},
};
// Loader data: 128*16 + 128*16 + 8*16 + 14 = 4238 bytes, plus the 16-byte reset record, gives the
// 4254 that default_streams requires.
constexpr Layout LOADER_LAYOUT = {LOADER_SEGMENTS, std::size(LOADER_SEGMENTS), RESET_SEGMENT, 0xC000,
                                  0x4C4F4144};

// The code fills 16 KB segments from 0x80000 up; seven of them end in a shorter record, 69 bytes
// short of full records in all.
constexpr Segment CODE_SEGMENTS[] = {
    {0x8000, 1024, 16}, {0x8400, 1024, 16}, {0x8800, 1024, 11}, {0x8C00, 1024, 16}, {0x9000, 1024, 16},
    {0x9400, 1024, 3},  {0x9800, 1024, 16}, {0x9C00, 1024, 8},  {0xA000, 1024, 16}, {0xA400, 1024, 16},
    {0xA800, 1024, 1},  {0xAC00, 1024, 16}, {0xB000, 1024, 12}, {0xB400, 1024, 2},  {0xB800, 980, 6},
};
// The code starts at 0x8000 from its own start record, where the loader's start record names the
// reset segment.
constexpr Layout CODE_LAYOUT = {CODE_SEGMENTS, std::size(CODE_SEGMENTS), 0x8000, 0x8000, 0x434F4445};

// xorshift32: small, fixed and ours, so the image is the same on every build.
class ByteSource {
 public:
  // The state changes only by xors with shifts of itself, so a zero seed would stay zero; both
  // seeds here are nonzero.
  explicit ByteSource(uint32_t seed) : state_(seed) {}
  uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Returns the state's top 8 bits.
    return static_cast<uint8_t>(state_ >> 24);
  }

 private:
  uint32_t state_;
};

// High byte first, the order in which extended segment and start segment address records carry
// their values.
Bytes high_first(uint16_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

// Emits, per segment, an extended segment address record and its data records, then the reset
// segment with its jump record, the start record and the end of file record; all bytes come from
// one source in stream order, so each layout always gives the same stream.
Bytes build(const Layout& layout) {
  Bytes stream;
  ByteSource source(layout.seed);
  for (size_t s = 0; s < layout.segment_count; ++s) {
    const Segment& segment = layout.segments[s];
    // 1024 records of 16 bytes fill 16384 bytes; 4096 records would end exactly at 64 KB, with the
    // last at 0xFFF0.
    if (segment.records * MAX_RECORD_DATA > 0x10000) throw std::logic_error("segment overflows 64 KB");
    append_record(stream, ImageRecord::EXTENDED_SEGMENT_ADDRESS, 0, high_first(segment.segment));
    for (uint16_t r = 0; r < segment.records; ++r) {
      // Only the run's last record is short, as walk_stream requires.
      Bytes data(r + 1 == segment.records ? segment.last_length : MAX_RECORD_DATA);
      for (uint8_t& byte : data) byte = source.next();
      append_record(stream, ImageRecord::DATA_RECORD, static_cast<uint16_t>(r * MAX_RECORD_DATA), data);
    }
  }
  append_record(stream, ImageRecord::EXTENDED_SEGMENT_ADDRESS, 0, high_first(RESET_SEGMENT));
  Bytes reset(MAX_RECORD_DATA, ERASED);
  reset[0] = FAR_JUMP;
  reset[1] = 0x00;  // offset 0
  reset[2] = 0x00;
  // The far jump's segment, low byte first.
  reset[3] = static_cast<uint8_t>(layout.entry_segment);
  reset[4] = static_cast<uint8_t>(layout.entry_segment >> 8);
  append_record(stream, ImageRecord::DATA_RECORD, 0, reset);
  Bytes start = high_first(layout.start_segment);
  // Four data bytes in all: segment high first, then offset.
  start.push_back(0x00);  // start offset 0
  start.push_back(0x00);
  append_record(stream, ImageRecord::START_SEGMENT_ADDRESS, 0, start);
  append_record(stream, ImageRecord::END_OF_FILE, 0, {});
  return stream;
}

void require(bool holds, const std::string& what) {
  if (!holds) throw std::logic_error("default image is not in the release shape: " + what);
}

struct ReleaseShape {
  size_t length, records, data_records, short_data_records, segment_records, data_bytes;
  uint16_t first_segment, start_segment, start_offset;
};

// walk_stream throws first on a malformed stream, so the comparisons only see a well-formed one.
void require_shape(const Bytes& stream, const ReleaseShape& want, const char* name) {
  const StreamShape got = walk_stream(stream);
  const std::string n = name;
  require(stream.size() == want.length, n + " length");
  require(got.records == want.records, n + " records");
  require(got.data_records == want.data_records, n + " data records");
  require(got.short_data_records == want.short_data_records, n + " short data records");
  require(got.segment_records == want.segment_records, n + " extended segment address records");
  require(got.data_bytes == want.data_bytes, n + " data bytes");
  require(got.first_segment == want.first_segment, n + " first segment");
  require(got.start_segment == want.start_segment && got.start_offset == want.start_offset,
          n + " start address");
}

// Each inner block boundary must fall strictly inside a data record.
void require_boundaries_inside_records(const Bytes& code) {
  const std::vector<size_t> starts = walk_stream(code).data_record_starts;
  size_t boundary = 0;
  // Only the five boundaries between the six blocks; the end of the last block is the stream's
  // end.
  for (size_t b = 0; b + 1 < BLOCK_COUNT; ++b) {
    boundary += RELEASE_BLOCK_LENGTHS[b];
    bool inside = false;
    for (size_t start : starts) {
      // end is one past the record's checksum, so start < boundary < end keeps a boundary off a
      // record's first byte.
      const size_t end = start + code[start] + ImageRecord::OVERHEAD;
      if (start < boundary && boundary < end) inside = true;
    }
    require(inside, "block boundary " + std::to_string(boundary) + " outside a data record");
  }
}

}  // namespace

Streams default_streams() {
  Streams streams{build(LOADER_LAYOUT), build(CODE_LAYOUT)};
  // 272 records: 4 extended segment, 265 body data, 1 reset data, 1 start, 1 end of file; 4254
  // data bytes plus 5 per record plus 12 bytes of address data gives 5626.
  require_shape(streams.loader, {RELEASE_LOADER_LENGTH, 272, 266, 1, 4, 4254, 0xC000, 0xFFFF, 0x0000},
                "loader");
  size_t code_length = 0;
  // 59950 + 4*60005 + 21744 = 321714.
  for (size_t length : RELEASE_BLOCK_LENGTHS) code_length += length;
  // The closing reset record is one of the 16-byte records; 7 body segments end short.
  require_shape(streams.code, {code_length, 15335, 15317, 7, 16, 245003, 0x8000, 0x8000, 0x0000}, "code");
  require_boundaries_inside_records(streams.code);
  return streams;
}

// Checks, per record, its size, checksum and type rules, counting as it goes; the first record
// must set a segment, and nothing may follow the end of file record.
StreamShape walk_stream(const Bytes& stream) {
  StreamShape shape;
  size_t at = 0;
  bool segment_open = false;  // data records may follow
  bool short_seen = false;    // a short data record ends the segment's run
  uint16_t next_address = 0;
  bool ended = false;
  while (at < stream.size()) {
    if (ended) throw std::logic_error("record after the end of file record");
    if (stream.size() - at < ImageRecord::OVERHEAD) throw std::logic_error("stream ends inside a record");
    const uint8_t length = stream[at];
    // Length byte, two address bytes, type byte and checksum byte around the data.
    const size_t size = length + 5u;
    if (stream.size() - at < size) throw std::logic_error("stream ends inside a record");
    uint8_t sum = 0;
    // Includes the checksum byte, so a good record sums to zero.
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + stream[at + i]);
    if (sum != 0) throw std::logic_error("bad record checksum at " + std::to_string(at));
    const uint16_t address = static_cast<uint16_t>(stream[at + 1] << 8 | stream[at + 2]);
    const uint8_t type = stream[at + 3];
    const uint8_t* data = &stream[at + 4];
    if (shape.records == 0 && type != ImageRecord::EXTENDED_SEGMENT_ADDRESS)
      throw std::logic_error("stream does not open with an extended segment address record");
    switch (type) {
      case ImageRecord::DATA_RECORD:
        // A data record must follow a segment record, come before any short one, continue the
        // 16-byte address steps and hold 1 to 16 bytes; after records at 0x0000 and 0x0010, one at
        // 0x0030 throws.
        if (!segment_open || short_seen || address != next_address || length == 0 || length > MAX_RECORD_DATA)
          throw std::logic_error("data record out of shape at " + std::to_string(at));
        ++shape.data_records;
        shape.data_bytes += length;
        shape.data_record_starts.push_back(at);
        if (length < MAX_RECORD_DATA) {
          ++shape.short_data_records;
          short_seen = true;
        }
        // Wraps to 0 after 0xFFF0, which build's 64 KB check keeps from being reached with a
        // record left.
        next_address = static_cast<uint16_t>(next_address + MAX_RECORD_DATA);
        break;
      case ImageRecord::EXTENDED_SEGMENT_ADDRESS:
        if (length != 2 || address != 0) throw std::logic_error("bad extended segment address record");
        // Only the stream's first segment record sets first_segment.
        if (shape.segment_records == 0) shape.first_segment = static_cast<uint16_t>(data[0] << 8 | data[1]);
        ++shape.segment_records;
        segment_open = true;
        short_seen = false;
        next_address = 0;
        break;
      case ImageRecord::START_SEGMENT_ADDRESS:
        if (length != 4 || address != 0) throw std::logic_error("bad start segment address record");
        shape.start_segment = static_cast<uint16_t>(data[0] << 8 | data[1]);
        shape.start_offset = static_cast<uint16_t>(data[2] << 8 | data[3]);
        // Data records after the start record throw unless a new segment record comes first.
        segment_open = false;
        break;
      case ImageRecord::END_OF_FILE:
        if (length != 0 || address != 0) throw std::logic_error("bad end of file record");
        // A record after this one throws at the top of the next pass.
        ended = true;
        break;
      default: throw std::logic_error("record type " + std::to_string(type) + " at " + std::to_string(at));
    }
    ++shape.records;
    at += size;
  }
  if (!ended) throw std::logic_error("stream has no end of file record");
  return shape;
}

}  // namespace imagegen
