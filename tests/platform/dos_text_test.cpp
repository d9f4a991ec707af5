// MFW.EXE's start, the part that is text: its environment search (the demonstration-image guard
// asks it for MFW_DEMO_IMAGE=1) and its command-tail split, compiled here on the host.
#include "platform/dos/dos_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint8_t byte_of(const void* block, uint16_t offset) {
  const auto& bytes = *static_cast<const std::string*>(block);
  return offset < bytes.size() ? static_cast<uint8_t>(bytes[offset]) : 0xEE;
}

// A DOS environment block: each string ended by a NUL, and an empty string after the last.
std::string block_of(const std::vector<std::string>& strings) {
  std::string block;
  for (const std::string& s : strings) block += s + '\0';
  return block + '\0';
}

TEST(DosEnvironment, TheDemoGuardMatchesTheWholeEntryOnly) {
  const char* entry = "MFW_DEMO_IMAGE=1";
  const struct {
    std::vector<std::string> strings;
    bool holds;
  } cases[] = {
      {{"PATH=C:\\DOS"}, false},                                       // unset
      {{"MFW_DEMO_IMAGE=0"}, false},                                   //
      {{"MFW_DEMO_IMAGE=1"}, true},                                    //
      {{"MFW_DEMO_IMAGE=10"}, false},                                  // not a prefix
      {{"MFW_DEMO_IMAGE=yes"}, false},                                 //
      {{"MFW_DEMO_IMAGE="}, false},                                    // empty
      {{"XMFW_DEMO_IMAGE=1"}, false},                                  // not a suffix either
      {{"COMSPEC=C:\\COMMAND.COM", "MFW_DEMO_IMAGE=1", "P=2"}, true},  // among others
      {{}, false},                                                     // an empty block
  };
  for (const auto& c : cases) {
    const std::string block = block_of(c.strings);
    EXPECT_EQ(dos_text::block_holds(byte_of, &block, static_cast<uint16_t>(block.size()), entry), c.holds)
        << (c.strings.empty() ? "empty" : c.strings[0]);
  }
  // The block's size bounds the search: an entry past it is not looked at.
  const std::string block = block_of({"A=1", "MFW_DEMO_IMAGE=1"});
  EXPECT_FALSE(dos_text::block_holds(byte_of, &block, 4, entry));
}

TEST(DosCommandTail, SplitsAtBlanksTabsAndTheCarriageReturn) {
  const struct {
    std::string tail;
    std::vector<std::string> arguments;
  } cases[] = {
      {" /b=115200 /p\r", {"/b=115200", "/p"}},
      {"\t/b=115200\t/p\r", {"/b=115200", "/p"}},
      {" /q \t \t/c=1\t\r", {"/q", "/c=1"}},
      {"/p", {"/p"}},
      {"\r", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::string tail = c.tail;
    const char* arguments[8] = {"MFW.EXE"};
    const int count = dos_text::split_tail(tail.data(), static_cast<uint8_t>(tail.size()), arguments, 1, 8);
    std::vector<std::string> got(arguments + 1, arguments + count);
    EXPECT_EQ(got, c.arguments) << "tail \"" << c.tail << "\"";
  }
  // No more than the list takes.
  std::string many = "a b c d e f g h i j";
  const char* arguments[4] = {"MFW.EXE"};
  EXPECT_EQ(dos_text::split_tail(many.data(), static_cast<uint8_t>(many.size()), arguments, 1, 4), 4);
  EXPECT_STREQ(arguments[3], "c");
}

}  // namespace
