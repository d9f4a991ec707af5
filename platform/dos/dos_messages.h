// The lines the DOS build writes on standard error of its own. Each fits in 79 columns: on the
// 80-column screen a line that fills the last column wraps, and one past it leaves its last
// letters on a row of their own. The line that tells of the demonstration image is shared with
// the real-time machine (demo_image_text.h).
#pragma once

namespace dos_messages {

constexpr char NO_INTERRUPT_ENTRY[] = "mfw: no interrupt entry left";
constexpr char DEMO_IMAGE_REFUSAL[] =
    "mfw: refusing to send the demonstration image through a serial port: only the\n"
    "     modem simulator may take it; SET MFW_DEMO_IMAGE=1 if this port leads to it";

}  // namespace dos_messages
