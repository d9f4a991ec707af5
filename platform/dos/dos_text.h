// The text work of MFW.EXE's start, apart from the far memory it reads: the environment block's
// search and the command tail's split. Freestanding, so the tests compile it on the host too.
#pragma once

#include <cstdint>

namespace dos_text {

// One byte of a block at `offset`, read wherever the block lives (DOS: another segment).
using ByteAt = uint8_t (*)(const void* block, uint16_t offset);

// True when `entry` (NAME=VALUE) is one of the block's strings, whole: DOS's environment block is a
// run of NUL-terminated strings ended by an empty one. At most `size` bytes are looked at.
bool block_holds(ByteAt byte_at, const void* block, uint16_t size, const char* entry);

// Splits the `length` bytes of `tail` in place at blanks, tabs and carriage returns, as a C runtime
// does; each piece goes into `arguments` from position `count` on, up to `most` in all (pieces past
// that are dropped). The count then.
int split_tail(char* tail, uint8_t length, const char** arguments, int count, int most);

}  // namespace dos_text
