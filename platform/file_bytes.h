// A file's raw bytes, which each machine reads its own way; files.cpp reads text mode over them.
#pragma once

#include "platform/platform.h"

namespace platform {

FileHandle file_open(const char* name);  // for reading; NO_FILE when it can't be opened
int file_read_byte(FileHandle file);     // -1 at end of file or on error
void file_close(FileHandle file);

}  // namespace platform
