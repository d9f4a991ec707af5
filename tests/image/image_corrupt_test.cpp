// Linked against the deliberately damaged image: its check must fail, or the end-to-end test of
// exit code 30 would prove nothing.
#include <gtest/gtest.h>

#include "image/firmware_image.h"
#include "image/image_crc.h"

TEST(DamagedImage, FailsItsCheck) {
  image_reset();
  EXPECT_NE(image_crc(), CARRIED_IMAGE_CRC);
}
