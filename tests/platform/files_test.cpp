#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/temp_folder.h"

namespace {

// A folder of its own for the files of one test, and a simulated machine that opens files there.
class TextFile : public testing::Test {
 protected:
  TextFile() : folder_(make_folder()), machine_(options()) {}
  ~TextFile() override { std::filesystem::remove_all(folder_); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << bytes;
  }

  // Every line read_line gives for the file's bytes, with the given buffer size.
  std::vector<std::string> lines_of(const std::string& bytes, uint16_t size = 80) {
    write("orv.cfg", bytes);
    const FileHandle file = open_text_file("orv.cfg");
    EXPECT_NE(file, NO_FILE);
    std::vector<std::string> lines;
    std::vector<char> buffer(size);
    while (lines.size() < 100 && read_line(file, buffer.data(), size)) lines.emplace_back(buffer.data());
    close_file(file);
    return lines;
  }

 private:
  static std::string make_folder() { return test_support::make_temp_folder("mfw-files").string(); }
  sim::SimMachine::Options options() const {
    sim::SimMachine::Options o;
    o.folder = folder_;
    return o;
  }

  std::string folder_;
  sim::SimMachine machine_;
};

using Lines = std::vector<std::string>;

TEST_F(TextFile, CarriageReturnsAreDropped) {
  EXPECT_EQ(lines_of("AT&F\r\nATZ\r\n"), (Lines{"AT&F\n", "ATZ\n"}));
  EXPECT_EQ(lines_of("a\rb\r\r\n"), (Lines{"ab\n"}));
}

TEST_F(TextFile, LastLineMayLackItsLineFeed) {
  EXPECT_EQ(lines_of("ATZ\nAT&W"), (Lines{"ATZ\n", "AT&W"}));
  EXPECT_EQ(lines_of(""), Lines{});
}

TEST_F(TextFile, CtrlZEndsTheFileForGood) {
  EXPECT_EQ(lines_of("ATZ\r\n\x1A"
                     "AT&W\r\n"),
            (Lines{"ATZ\n"}));
  EXPECT_EQ(lines_of("AT\x1AZ\n"), (Lines{"AT"}));
  EXPECT_EQ(lines_of("\x1A\n"), Lines{});

  // Further reads after the mark stay at the end, and leave the buffer as it was.
  write("orv.cfg",
        "ATZ\x1A"
        "AT&W\n");
  const FileHandle file = open_text_file("orv.cfg");
  char buffer[80];
  ASSERT_TRUE(read_line(file, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "ATZ");
  std::string(79, '#').copy(buffer, 79);
  buffer[79] = '\0';
  EXPECT_FALSE(read_line(file, buffer, sizeof buffer));
  EXPECT_FALSE(read_line(file, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), std::string(79, '#'));
  close_file(file);
}

TEST_F(TextFile, LongLineComesInPiecesOfSizeMinusOne) {
  EXPECT_EQ(lines_of(std::string(200, 'x') + "\n"),
            (Lines{std::string(79, 'x'), std::string(79, 'x'), std::string(42, 'x') + "\n"}));
  // 79 characters fill the buffer: the line feed comes alone in the next read.
  EXPECT_EQ(lines_of(std::string(79, 'y') + "\r\nZ\n"), (Lines{std::string(79, 'y'), "\n", "Z\n"}));
  EXPECT_EQ(lines_of(std::string(78, 'y') + "\n"), (Lines{std::string(78, 'y') + "\n"}));
  EXPECT_EQ(lines_of("abcdef\n", 4), (Lines{"abc", "def", "\n"}));
}

TEST_F(TextFile, FailedOpenGivesNoFileAndItsCloseDoesNothing) {
  const FileHandle file = open_text_file("missing.cfg");
  EXPECT_EQ(file, NO_FILE);
  char buffer[80];
  EXPECT_FALSE(read_line(file, buffer, sizeof buffer));
  close_file(file);
}

}  // namespace
