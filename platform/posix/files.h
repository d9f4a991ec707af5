// The program's files on a POSIX system: regular files only, read as stored.
#pragma once

#include "platform/realtime/ends.h"

namespace host {

class Files final : public realtime::FileEnd {
 public:
  intptr_t file_open(const char* name) override;
  long file_read(intptr_t file, uint8_t* bytes, size_t count) override;
  void file_close(intptr_t file) override;
};

}  // namespace host
