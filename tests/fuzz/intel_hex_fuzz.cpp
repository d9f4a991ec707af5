// The image packer's Intel HEX reader on any text. It either refuses the text with an ImageError that
// names the file, or gives raw records that write back to text it reads again unchanged; a stream it
// accepts also packs or is refused by the packer's own checks.
#include <string>

#include "tests/fuzz/fuzz_target.h"
#include "tools/imagegen/imagegen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  imagegen::Bytes stream;
  try {
    stream = imagegen::read_hex(text, "fuzz.hex");
  } catch (const imagegen::ImageError& error) {
    fuzz::check(std::string(error.what()).rfind("fuzz.hex", 0) == 0, "a refusal names the file");
    return 0;
  }
  fuzz::check(!stream.empty(), "an accepted file holds at least its end of file record");
  fuzz::check(imagegen::read_hex(imagegen::write_hex(stream), "again.hex") == stream,
              "the records written back read the same");
  try {
    const imagegen::CarriedImage image =
        imagegen::pack({stream, stream}, imagegen::near_equal_blocks(stream.size()));
    fuzz::check(image.expected_crc == imagegen::mcrf4xx(stream), "the check value is the code stream's");
  } catch (const imagegen::ImageError&) {
    // too short for six blocks, or too long for them
  }
  return 0;
}
