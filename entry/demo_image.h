// MFW_DEMO_IMAGE: the user's word that the device leads to the simulator, which lets a build that
// carries the generated image download into it. Only "1" says so; any other value is no.
#pragma once

#include <cstring>

inline bool demo_image_allowed(const char* setting) {
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}
