// What a build that carries the generated demonstration image says of it on standard error before it
// touches a port: the same words on DOS and in the real-time machine. The refusal that follows is
// the real-time machine's, one line around the device's name; DOS, which can name no device and
// wraps at 79 columns, words its own (dos_messages.h).
#pragma once

namespace demo_image_text {

constexpr char CARRIED[] = "mfw: this build carries a generated demonstration image, not a maker's firmware";

constexpr char REFUSED_INTO[] = "mfw: refusing to download the demonstration image into ";
constexpr char NO_DEVICE[] = "a port that is not a pseudo-terminal";
constexpr char ONLY_SIMULATOR[] =
    ": only a pseudo-terminal such as modemsim's may take it; set MFW_DEMO_IMAGE=1 if this device "
    "leads to the simulator";

}  // namespace demo_image_text
