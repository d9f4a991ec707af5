// A file for a run's own output, such as the trace or a record of the run. It may be asked for in a
// directory others can write to (/tmp), by a user who may be root, or by mistake name a device:
//   - a symbolic link at its end is never followed;
//   - only a regular file is written, or /dev/null, or a FIFO of the caller's own;
//     a device, a terminal (the modem's own line among them), a socket and another user's FIFO
//     are refused before a byte is written;
//   - a new file is made 0600; an existing one of ours is narrowed to 0600; another user's file is
//     refused and left as it was;
//   - the open never blocks: a FIFO with no reader is refused rather than waited for.
// The checks are made on the opened descriptor, so nothing can be swapped in between.
// On Windows a device is refused by its name before the open (a reserved DOS name in any directory
// or with any extension, a device-namespace path), and the opened handle must be a disk file that is
// no link or junction, or NUL; fd is then a C runtime descriptor that owns the handle.
#pragma once

#include <string>

namespace wire {

// What becomes of an existing file of ours: emptied (a trace of this run alone) or written after
// its end (a record that runs share).
enum class Existing { emptied, appended };

struct PrivateFile {
  int fd = -1;          // open for writing, close-on-exec; -1 when refused
  bool fifo = false;    // a FIFO: fd stays non-blocking, so a reader that stops cannot hold a write
  std::string problem;  // why it was refused, as the user reads it; empty when open
};

PrivateFile open_private_file(const std::string& path, Existing existing);

#ifdef _WIN32
// The system's words for a Windows error code, on one line.
std::string windows_words(unsigned long error);
#endif

}  // namespace wire
