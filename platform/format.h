// The formatter behind formatted print, apart from the console so it can be checked on its own.
//
// Conversions: "%1d" "%2d" (decimal, blank-filled to at least 1 or 2 places), "%02d" (zero-filled
// to 2 places), "%3X" (upper-case hexadecimal of the value as unsigned, blank-filled to 3 places),
// "%ld" (decimal), "%%" (one percent sign). Each conversion but "%%" takes the next value. Anything
// else after a "%" is not a conversion: the "%" is written as it stands and the text after it is
// read as plain text again, and no value is taken; so is a conversion for which no value is left.
//
// Freestanding: no allocation. The text goes out in pieces through the sink, from a small buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using FormatSink = void (*)(void* context, const uint8_t* bytes, size_t count);

void format_values(const char* format, const int32_t* values, size_t count, FormatSink sink, void* context);

}  // namespace platform
