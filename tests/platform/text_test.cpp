/*
 * Tests the small text helpers from platform.h. The character tests sweep all 256 byte values
 * against a rule computed in the test itself; the others use chosen strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

TEST(UpperCase, ChangesOnlyLowerCaseLetters) {
  for (int c = 0; c < 256; ++c) {
    // The expected value is computed from ASCII: only 'a' to 'z' move down by 32, and bytes above
    // 0x7F stay unchanged.
    const int expected = (c >= 'a' && c <= 'z') ? c - 32 : c;
    EXPECT_EQ(upper_case(static_cast<uint8_t>(c)), expected) << "character " << c;
  }
}

TEST(IsHexDigit, AcceptsExactlyTheTwentyTwoDigits) {
  const std::string digits = "0123456789ABCDEFabcdef";
  for (int c = 0; c < 256; ++c) {
    const bool expected = c != 0 && digits.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(is_hex_digit(static_cast<uint8_t>(c)), expected) << "character " << c;
  }
}

TEST(ScanHex, ReadsLeadingDigitsIntoLow16Bits) {
  struct Case {
    const char* text;
    uint16_t expected;
  };
  const Case cases[] = {
      {"2F8", 0x2F8},    {"3e8", 0x3E8},       {"aBcD", 0xABCD},      {"3g8", 0x3},
      {"12345", 0x2345}, {"ABCDEF01", 0xEF01}, {"123456789", 0x6789}, {"0", 0},
  };
  for (const Case& c : cases) {
    // The target starts at 0x5555, so every expected value shows the old bits were fully replaced.
    // Digits are read until the first non-hex character, and earlier digits are shifted out of 16
    // bits: "12345" gives 0x2345 and "3g8" gives 0x3.
    uint16_t target = 0x5555;
    scan_hex(c.text, &target);
    EXPECT_EQ(target, c.expected) << c.text;
  }
}

TEST(ScanHex, LeavesTargetWithoutALeadingDigit) {
  // When the first character is not a hex digit, including a leading space or an empty text, the
  // target keeps its earlier value.
  for (const char* text : {"", "g12", " 12", "x"}) {
    uint16_t target = 0x2F8;
    scan_hex(text, &target);
    EXPECT_EQ(target, 0x2F8) << '"' << text << '"';
  }
}

TEST(CompareTexts, ZeroOnlyWhenEqualByteForByte) {
  EXPECT_EQ(compare_texts("ORV", "ORV"), 0);
  EXPECT_EQ(compare_texts("", ""), 0);
  EXPECT_NE(compare_texts("orv", "ORV"), 0);
  EXPECT_LT(compare_texts("OR", "ORV"), 0);
  EXPECT_GT(compare_texts("ORVX", "ORV"), 0);
  // Bytes above 0x7F count as the larger ones.
  EXPECT_GT(compare_texts("\xDB", "A"), 0);
}

TEST(TextLength, CountsBytesBeforeTheZero) {
  EXPECT_EQ(text_length(""), 0);
  EXPECT_EQ(text_length("AT&F\n"), 5);
  EXPECT_EQ(text_length("\xB0\xDB"), 2);
}

}  // namespace
