// The image tool: a maker's Intel HEX text is checked record by record before it can be carried,
// and the default image survives a trip through HEX text unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "image/firmware_image.h"
#include "tools/imagegen/imagegen.h"

namespace {

using imagegen::Bytes;

// A good file: one segment, two data records, start address, end.
const char GOOD[] =
    ":020000020800F4\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":03001000101112BA\n"
    ":0400000308000000F1\n"
    ":00000001FF\n";

// Returns the ImageError message for `text`, or "(accepted)" when read_hex takes it.
std::string error_of(const std::string& text) {
  try {
    imagegen::read_hex(text, "f.hex");
  } catch (const imagegen::ImageError& error) {
    return error.what();
  }
  return "(accepted)";
}

// read_hex returns each record's bytes, decoded from its hex digits and joined. The sizes 7, 21,
// 8, 9 and 5 are GOOD's five records, each with the length, address, type and checksum bytes
// around its data.
TEST(ReadHex, AcceptsGoodRecordsWithEitherLineEnd) {
  const Bytes raw = imagegen::read_hex(GOOD, "f.hex");
  EXPECT_EQ(raw.size(), 7u + 21u + 8u + 9u + 5u);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 7), (Bytes{0x02, 0x00, 0x00, 0x02, 0x08, 0x00, 0xF4}));
  EXPECT_EQ(Bytes(raw.end() - 5, raw.end()), (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));

  std::string dos;
  for (char c : std::string(GOOD)) dos += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(imagegen::read_hex(dos + "\x1A", "f.hex"), raw);  // lower-case digits, CR LF, Ctrl-Z
  // Lower-case hex digits give the same bytes as upper-case ones.
  std::string lower = GOOD;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(imagegen::read_hex(lower, "f.hex"), raw);
}

// Each bad record is refused with the file name, the number of the text line it sits on, and what
// is wrong with it.
TEST(ReadHex, RefusesBadRecordsNamingFileLineAndFault) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"020000020800F4\n", "f.hex:1: record does not start with ':' (found '0')"},
      {":02000002080G00F4\n", "f.hex:1: not a hex digit at column 13: 'G'"},
      {":020000020800F\n", "f.hex:1: odd number of hex digits"},
      {":020000020800F4 \n", "f.hex:1: not a hex digit at column 16: byte 0x20"},
      {":000001\n", "f.hex:1: record too short: 3 bytes, at least 5"},
      {":0300000208000F\n", "f.hex:1: length field says 3 data bytes but the line holds 2"},
      {":020000020800F5\n", "f.hex:1: checksum is F5, should be F4"},
      {":020000040800F2\n", "f.hex:1: record type 04 not allowed (only 00 to 03)"},
      {":0000000000\n", "f.hex:1: data record without data"},
      {":11000000000102030405060708090A0B0C0D0E0F1067\n", "f.hex:1: data record of 17 bytes, at most 16"},
      {":0100000100FE\n", "f.hex:1: end of file record must have length 0 and address 0"},
      {":00000101FE\n", "f.hex:1: end of file record must have length 0 and address 0"},
      {":0100000208F5\n", "f.hex:1: extended segment address record must have length 2 and address 0"},
      {":020010020800E4\n", "f.hex:1: extended segment address record must have length 2 and address 0"},
      {":020000030800F3\n", "f.hex:1: start segment address record must have length 4 and address 0"},
      {":00000001FF\n:00000001FF\n", "f.hex:2: record after the end of file record"},
      {":020000020800F4\r\n\r\n:020000020800F5\r\n", "f.hex:3: checksum is F5, should be F4"},
      {":020000020800F4\n", "f.hex: no end of file record"},
      {"", "f.hex: no end of file record"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The default code stream written as HEX text starts with a segment record and ends with the end
// record, each followed by CR LF.
TEST(WriteHex, DefaultSurvivesTheTripThroughHexText) {
  const imagegen::Streams streams = imagegen::default_streams();
  const std::string code_text = imagegen::write_hex(streams.code);
  // 17 characters: the 15-character record plus CR LF.
  EXPECT_EQ(code_text.substr(0, 17),
            ":020000028000"
            "7C\r\n");
  // 13 characters: the 11-character end record plus CR LF.
  EXPECT_EQ(code_text.substr(code_text.size() - 13), ":00000001FF\r\n");

  // Reading back what write_hex produced must give the original streams byte for byte.
  const Bytes loader = imagegen::read_hex(imagegen::write_hex(streams.loader), "loader.hex");
  const Bytes code = imagegen::read_hex(code_text, "code.hex");
  EXPECT_EQ(loader, streams.loader);
  EXPECT_EQ(code, streams.code);
  // Cut into six near-equal blocks, the stream gives six blocks of 53619 bytes, and the expected
  // value packed with it is the stream's own mcrf4xx.
  const imagegen::CarriedImage packed =
      imagegen::pack({loader, code}, imagegen::near_equal_blocks(code.size()));
  EXPECT_EQ(packed.expected_crc, imagegen::mcrf4xx(streams.code));
  EXPECT_EQ(packed.blocks, (imagegen::BlockLengths{53619, 53619, 53619, 53619, 53619, 53619}));
}

// Compares the default loader and the code blocks, joined, with what the build carries.
TEST(DefaultImage, IsWhatTheBuildCarries) {
  if (MFW_MAKER_IMAGE) GTEST_SKIP() << "the build carries a maker's image, not the release shape";
  const imagegen::Streams streams = imagegen::default_streams();
  EXPECT_EQ(streams.loader, Bytes(CARRIED_IMAGE.loader.location,
                                  CARRIED_IMAGE.loader.location + CARRIED_IMAGE.loader.length));
  Bytes code;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b)
    code.insert(code.end(), CARRIED_IMAGE.code.location[b],
                CARRIED_IMAGE.code.location[b] + CARRIED_IMAGE.code.length[b]);
  EXPECT_EQ(streams.code, code);
}

// near_equal_blocks needs at least six bytes, one per block, and at most 6 × 65535 = 393210. Pack
// refuses a loader over 65535 bytes, whose length must fit a uint16_t, and a code stream over
// 393210 bytes. Both at their largest are accepted.
TEST(Pack, RefusesStreamsTheBlockTableCannotHold) {
  const Bytes small_loader(100, 0);
  EXPECT_THROW(imagegen::near_equal_blocks(5), imagegen::ImageError);
  EXPECT_EQ(imagegen::near_equal_blocks(6), (imagegen::BlockLengths{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(imagegen::near_equal_blocks(393210),
            (imagegen::BlockLengths{65535, 65535, 65535, 65535, 65535, 65535}));
  EXPECT_THROW(imagegen::pack({small_loader, Bytes(393211)}, imagegen::near_equal_blocks(393211)),
               imagegen::ImageError);
  EXPECT_THROW(imagegen::pack({Bytes(65536), Bytes(6)}, imagegen::near_equal_blocks(6)),
               imagegen::ImageError);
  EXPECT_NO_THROW(imagegen::pack({Bytes(65535), Bytes(393210)}, imagegen::near_equal_blocks(393210)));
}

// corrupt changes exactly one code byte but keeps the expected value of the undamaged stream, so
// the check on the damaged image must fail.
TEST(Corrupt, DamagesOneCodeByteAndKeepsTheExpectedValue) {
  imagegen::Streams streams = imagegen::default_streams();
  imagegen::CarriedImage image = imagegen::pack(streams, imagegen::RELEASE_BLOCK_LENGTHS);
  imagegen::corrupt(image);
  EXPECT_EQ(image.expected_crc, imagegen::mcrf4xx(streams.code));
  EXPECT_NE(imagegen::mcrf4xx(image.code), image.expected_crc);
  size_t differing = 0;
  for (size_t i = 0; i < image.code.size(); ++i) differing += image.code[i] != streams.code[i];
  EXPECT_EQ(differing, 1u);
}

// The program as the build runs it.
class ImagegenProgram : public ::testing::Test {
 protected:
  // File names under gtest's temporary folder, prefixed so they do not clash with other tests.
  std::string path(const std::string& name) { return ::testing::TempDir() + "imagegen_test_" + name; }
  // Runs the built tool with its error output merged into standard output, and collects all of it.
  // Returns the exit status, or -1 when popen fails or the tool did not exit normally.
  int run(const std::string& arguments, std::string& output) {
    const std::string command = std::string(IMAGEGEN_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[256];
    output.clear();
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Read in binary, so CR LF in the generated file stays as written.
  static std::string contents(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The second record's checksum is 77, where GOOD's matching record has 78. The tool must exit with
// 1, print one message naming the file and text line, and create no output file.
TEST_F(ImagegenProgram, RefusesABadFileAndWritesNothing) {
  std::ofstream(path("bad.hex"), std::ios::binary)
      << ":020000020800F4\r\n:10000000000102030405060708090A0B0C0D0E0F77\r\n";
  // Removes any output left by an earlier run, so the file's absence afterwards shows that nothing
  // was written.
  std::remove(path("out.cpp").c_str());
  std::string output;
  EXPECT_EQ(run("--loader-hex " + path("bad.hex") + " --output " + path("out.cpp"), output), 1);
  EXPECT_EQ(output, "imagegen: " + path("bad.hex") + ":2: checksum is 77, should be 78\n");
  EXPECT_FALSE(std::ifstream(path("out.cpp")).good());
}

// The tool writes the default streams as HEX, then packs those files. The result must carry the
// default CRC, the loader length and six equal code blocks.
TEST_F(ImagegenProgram, PacksItsOwnHexFilesBackToTheSameImage) {
  std::string output;
  ASSERT_EQ(run("--write-loader-hex " + path("loader.hex") + " --write-code-hex " + path("code.hex"), output),
            0)
      << output;
  ASSERT_EQ(run("--loader-hex " + path("loader.hex") + " --code-hex " + path("code.hex") + " --output " +
                    path("packed.cpp"),
                output),
            0)
      << output;
  char crc[64];
  const uint16_t default_crc = imagegen::mcrf4xx(imagegen::default_streams().code);
  // %04X gives four upper-case hex digits, the form the generated source is searched for.
  std::snprintf(crc, sizeof crc, "CARRIED_IMAGE_CRC = 0x%04X;", default_crc);
  const std::string source = contents(path("packed.cpp"));
  EXPECT_NE(source.find(crc), std::string::npos);
  EXPECT_NE(source.find("{LOADER, 5626}"), std::string::npos);
  EXPECT_NE(source.find("{53619, 53619, 53619, 53619, 53619, 53619}"), std::string::npos);
}

}  // namespace
