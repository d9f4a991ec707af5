// Intel HEX text to raw records and back. The reader is strict: a maker's file that is damaged must
// stop the build, not reach the modem.
#include <string>

#include "tools/imagegen/imagegen.h"

namespace imagegen {
namespace {

// read_hex cuts the text at the first such byte, so anything after it, records included, is never
// read.
constexpr char DOS_END_OF_FILE = 0x1A;  // Ctrl-Z that DOS editors leave at the end of a text file

// Returns 0 to 15 for a hex digit of either case and -1 for anything else; callers treat a
// negative result as a fault.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only the low byte is shown, always as two uppercase digits: 0x1A5 gives "A5" and 7 gives "07".
std::string hex2(unsigned value) {
  static const char DIGITS[] = "0123456789ABCDEF";
  return {DIGITS[(value >> 4) & 0xF], DIGITS[value & 0xF]};
}

// Printable ASCII is quoted, while space, control and high bytes appear as "byte 0xNN", so a fault
// message never carries a raw control character.
std::string shown(char c) {
  if (c >= 0x21 && c <= 0x7E) return std::string("'") + c + "'";
  return "byte 0x" + hex2(static_cast<uint8_t>(c));
}

// Each reader belongs to one line and stamps its faults with the file name and the 1-based line
// number; file_ is a reference, so the name must outlive the reader.
class LineReader {
 public:
  LineReader(const std::string& file, size_t line) : file_(file), line_(line) {}
  [[noreturn]] void fail(const std::string& fault) const {
    throw ImageError(file_ + ":" + std::to_string(line_) + ": " + fault);
  }

  // One record line, without its line end, to raw bytes.
  Bytes record(std::string_view text) const {
    // text is never empty here, because read_hex skips blank lines before building a reader.
    if (text[0] != ':') fail("record does not start with ':' (found " + shown(text[0]) + ")");
    Bytes raw;
    // Digits are taken in pairs from the second character; reported columns are 1-based, with ':'
    // as column 1.
    for (size_t i = 1; i < text.size(); i += 2) {
      const int high = hex_value(text[i]);
      if (high < 0) fail("not a hex digit at column " + std::to_string(i + 1) + ": " + shown(text[i]));
      // The high digit is checked first, so a lone trailing hex digit is reported as an odd count,
      // not as a bad digit.
      if (i + 1 == text.size()) fail("odd number of hex digits");
      const int low = hex_value(text[i + 1]);
      if (low < 0) fail("not a hex digit at column " + std::to_string(i + 2) + ": " + shown(text[i + 1]));
      raw.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    // This check comes before any fixed field is indexed, so raw[LENGTH], raw[TYPE] and raw.back()
    // are all in range below.
    if (raw.size() < ImageRecord::OVERHEAD)
      fail("record too short: " + std::to_string(raw.size()) + " bytes, at least 5");
    const size_t length = raw[ImageRecord::LENGTH];
    if (raw.size() != length + ImageRecord::OVERHEAD)
      fail("length field says " + std::to_string(length) + " data bytes but the line holds " +
           std::to_string(raw.size() - ImageRecord::OVERHEAD));
    uint8_t sum = 0;
    // The sum runs over every byte except the checksum, modulo 256, and the checksum must be its
    // two's complement: a sum of 0x06 expects 0xFA.
    for (size_t i = 0; i + 1 < raw.size(); ++i) sum = static_cast<uint8_t>(sum + raw[i]);
    const uint8_t expected = static_cast<uint8_t>(-sum);
    if (raw.back() != expected) fail("checksum is " + hex2(raw.back()) + ", should be " + hex2(expected));
    // Field rules are checked only after the checksum passes, so a damaged line is reported as a
    // checksum fault.
    check_fields(raw);
    return raw;
  }

 private:
  // Only the four listed record types pass; every other type fails through the default case.
  void check_fields(const Bytes& raw) const {
    const size_t length = raw[0];
    const bool address_zero = raw[1] == 0 && raw[2] == 0;
    switch (raw[ImageRecord::TYPE]) {
      case ImageRecord::DATA_RECORD:
        if (length == 0) fail("data record without data");
        // A data record must carry between 1 and MAX_RECORD_DATA bytes.
        if (length > MAX_RECORD_DATA)
          fail("data record of " + std::to_string(length) + " bytes, at most " +
               std::to_string(MAX_RECORD_DATA));
        break;
      case ImageRecord::END_OF_FILE:
        if (length != 0 || !address_zero) fail("end of file record must have length 0 and address 0");
        break;
      case ImageRecord::EXTENDED_SEGMENT_ADDRESS:
        if (length != 2 || !address_zero)
          fail("extended segment address record must have length 2 and address 0");
        break;
      case ImageRecord::START_SEGMENT_ADDRESS:
        if (length != 4 || !address_zero)
          fail("start segment address record must have length 4 and address 0");
        break;
      default: fail("record type " + hex2(raw[3]) + " not allowed (only 00 to 03)");
    }
  }

  const std::string& file_;
  size_t line_;
};

}  // namespace

// Records are concatenated with their length, address, type and checksum bytes kept, and the end
// of file record must be the last non-blank line.
Bytes read_hex(std::string_view text, const std::string& file_name) {
  if (const size_t z = text.find(DOS_END_OF_FILE); z != std::string_view::npos) text = text.substr(0, z);
  Bytes stream;
  bool ended = false;
  size_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    // Blank lines are counted too, so the numbers in messages match an editor's.
    ++line_number;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Removing one '\r' lets both LF and CRLF files pass.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // blank lines carry nothing
    const LineReader reader(file_name, line_number);
    if (ended) reader.fail("record after the end of file record");
    const Bytes raw = reader.record(line);
    ended = raw[ImageRecord::TYPE] == ImageRecord::END_OF_FILE;
    stream.insert(stream.end(), raw.begin(), raw.end());
  }
  // An empty file, or one holding only blank lines, also ends here.
  if (!ended) throw ImageError(file_name + ": no end of file record");
  return stream;
}

std::string write_hex(const Bytes& stream) {
  std::string text;
  size_t at = 0;
  while (at < stream.size()) {
    // Each record spans its length byte plus five bytes; a length of 0x10 gives 21 bytes, or 42
    // hex digits on the line.
    const size_t size = stream[at] + 5u;
    text += ':';
    for (size_t i = 0; i < size && at + i < stream.size(); ++i) text += hex2(stream[at + i]);
    text += "\r\n";
    at += size;
  }
  return text;
}

}  // namespace imagegen
