// A name from the environment or the filesystem (a device path, a trace file, a process or group
// name) as it may be written on the user's terminal: every control character shown as \xNN, so
// that no name can move the cursor, clear the screen or start a line that looks like one of ours.
// Control characters are C0 (below 0x20), DEL, C1 in UTF-8 (U+0080 to U+009F) and every byte that
// is no part of a well-formed UTF-8 character (a lone 0x9B is CSI to an 8-bit terminal). Every other
// character stays as it is.
#pragma once

#include <string>

namespace platform {

std::string shown_name(const std::string& name);

}  // namespace platform
