// Files mfw writes for others to read later (the run's record): opened so that a name in a
// directory others can write to (/tmp) cannot lead the write elsewhere. A link at the path is never
// followed; only a regular file is taken; a new one is made with mode 0600 (narrowed by the umask),
// an existing one of ours is narrowed to 0600, and one of another user is refused.
#pragma once

#include <string>

namespace record {

// Opens `path` to append to it (O_APPEND: every write lands at the end, whoever else appends).
// The descriptor (close-on-exec, blocking), or -1 with `problem` saying why, in a few words.
int open_to_append(const std::string& path, std::string* problem);

}  // namespace record
