// A camera-sized picture (4000 x 3000 JPEG) as the user picks it, for the
// attachment tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/chat/photo.h"

namespace ostrelid::testing {

inline std::vector<std::uint8_t> camera_jpeg() {
  chat::photo::Picture rgb;
  rgb.size = {4000, 3000};
  rgb.channels = 3;
  rgb.pixels.resize(4000u * 3000u * 3u);
  for (std::size_t y = 0; y < 3000; ++y) {
    for (std::size_t x = 0; x < 4000; ++x) {
      auto* p = &rgb.pixels[(y * 4000 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x / 16);
      p[1] = static_cast<std::uint8_t>(y / 12);
      p[2] = static_cast<std::uint8_t>((x + y) / 28);
    }
  }
  auto jpeg = chat::photo::encode_jpeg(rgb, 85);
  EXPECT_TRUE(jpeg);
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

}  // namespace ostrelid::testing
