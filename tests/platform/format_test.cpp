/*
 * Checks that platform::format_values expands a printf-like format against a list of int32 values
 * and hands the text out through a callback, possibly in several pieces. The capture callback
 * joins the pieces in a Captured and counts the calls, so tests can check both the whole text and
 * how it was split. The parameterized cases cover each conversion. They also cover percent forms
 * that are not conversions, and conversions left with no value, which are shown exactly as written
 * and use up no value.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct Captured {
  std::string text;
  int pieces = 0;
};

// The context must point to a Captured; the bytes carry no terminating zero, so exactly count of
// them are appended.
void capture(void* context, const uint8_t* bytes, size_t count) {
  auto* captured = static_cast<Captured*>(context);
  captured->text.append(reinterpret_cast<const char*>(bytes), count);
  ++captured->pieces;
}

// Copying the list into a vector gives contiguous storage, so format_values gets a pointer and a
// count; an empty list passes a count of 0.
Captured format(const char* text, std::initializer_list<int32_t> values = {}) {
  Captured captured;
  const std::vector<int32_t> list(values);
  platform::format_values(text, list.data(), list.size(), capture, &captured);
  return captured;
}

struct FormatCase {
  const char* format;
  std::vector<int32_t> values;
  const char* expected;
};

class Conversions : public testing::TestWithParam<FormatCase> {};

TEST_P(Conversions, GiveTheirText) {
  const FormatCase& c = GetParam();
  Captured captured;
  platform::format_values(c.format, c.values.data(), c.values.size(), capture, &captured);
  EXPECT_EQ(captured.text, c.expected);
}

// Values are used in order, and only by conversions that print. For example, "%5d|%1d" with {9}
// leaves "%5d" as written and gives the 9 to "%1d".
INSTANTIATE_TEST_SUITE_P(Format, Conversions,
                         testing::Values(
                             // Hexadecimal: upper case, blank-filled to three places, wider values in full.
                             FormatCase{"0x%3X", {0x2F8}, "0x2F8"}, FormatCase{"0x%3X", {0xF8}, "0x F8"},
                             FormatCase{"0x%3X", {2}, "0x  2"}, FormatCase{"0x%3X", {0xABCD}, "0xABCD"},
                             FormatCase{"%3X", {0}, "  0"},
                             // Decimal fields.
                             FormatCase{"(%02d)", {4}, "(04)"}, FormatCase{"(%02d)", {31}, "(31)"},
                             FormatCase{"(%02d)", {123}, "(123)"}, FormatCase{"(%02d)", {-4}, "(-4)"},
                             FormatCase{":%2d", {3}, ": 3"}, FormatCase{":%2d", {-3}, ":-3"},
                             FormatCase{"Version %1d.%1d", {1, 7}, "Version 1.7"},
                             FormatCase{"%ld bps", {115200}, "115200 bps"},
                             FormatCase{"%ld", {-57600}, "-57600"},
                             FormatCase{"%ld", {INT32_MIN}, "-2147483648"},
                             FormatCase{"%ld", {INT32_MAX}, "2147483647"},
                             // The literal percent sign takes no value.
                             FormatCase{"%% %2d%%", {5}, "%  5%"},
                             // Not conversions: shown as written, and no value is used up by them.
                             FormatCase{"%s:%2d", {7}, "%s: 7"}, FormatCase{"%5d|%1d", {9}, "%5d|9"},
                             FormatCase{"50%", {}, "50%"}, FormatCase{"%l", {1}, "%l"},
                             // A conversion with no value left is shown as written.
                             FormatCase{"%2d and %2d", {1}, " 1 and %2d"}, FormatCase{"%02d", {}, "%02d"}));

// The expected text is 150 + 7 + 150 = 307 characters; more than one capture call shows the output
// was delivered in pieces and still joined with nothing lost.
TEST(Format, LongOutputArrivesWholeInSeveralPieces) {
  std::string text(150, 'a');
  text += "%ld";
  text += std::string(150, 'b');
  const Captured captured = format(text.c_str(), {-123456});
  EXPECT_EQ(captured.text, std::string(150, 'a') + "-123456" + std::string(150, 'b'));
  EXPECT_GT(captured.pieces, 1);
}

// Zero pieces means the callback is never called for an empty format, not even with a count of 0.
TEST(Format, EmptyFormatWritesNothing) { EXPECT_EQ(format("").pieces, 0); }

}  // namespace
