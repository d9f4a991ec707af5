// The demonstration-image guard's setting as Linux's and Windows' mfw read it (DOS: dos_text_test).
#include "entry/demo_image.h"

#include <gtest/gtest.h>

namespace {

TEST(DemoImageSetting, OnlyOneAllowsTheGeneratedImage) {
  const struct {
    const char* setting;  // null: unset
    bool allowed;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true},   {"10", false},
               {"yes", false},   {"", false},  {" 1", false}, {"1 ", false}};
  for (const auto& c : cases)
    EXPECT_EQ(demo_image_allowed(c.setting), c.allowed) << (c.setting ? c.setting : "unset");
}

}  // namespace
