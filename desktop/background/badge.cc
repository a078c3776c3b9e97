#include "desktop/background/badge.h"

#include <algorithm>

#include "desktop/app_context.h"
#include "desktop/words.h"

namespace ostrelid::background {

void draw_badge(Picture& picture) {
  const std::uint32_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0) return;
  // Single precision throughout, so every platform draws the same pixels.
  const float r = static_cast<float>(std::min(w, h)) * 0.22f;
  const float cx = static_cast<float>(w) - r - 1.0f;
  const float cy = r + 1.0f;
  const float outer = r + std::max(0.25f * r, 1.0f);
  const float r2 = r * r, outer2 = outer * outer;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d2 = dx * dx + dy * dy;
      const std::uint8_t* colour = nullptr;
      static constexpr std::uint8_t kRed[4] = {229, 72, 77, 255};
      static constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
      if (d2 <= r2)
        colour = kRed;
      else if (d2 <= outer2)
        colour = kWhite;
      else
        continue;
      const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
      if (at + 4 > picture.rgba.size()) continue;
      std::copy(colour, colour + 4, picture.rgba.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

std::string tooltip_for(std::uint64_t n) {
  std::string tip(app::kProductName);
  if (n == 0) return tip;
  return tip + " \u00b7 " + words::t("desktop_tray_unread", std::to_string(n));
}

std::vector<std::uint8_t> to_argb(const Picture& picture) {
  std::vector<std::uint8_t> out(picture.rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 4 <= picture.rgba.size(); i += 4) {
    out[i] = picture.rgba[i + 3];
    out[i + 1] = picture.rgba[i];
    out[i + 2] = picture.rgba[i + 1];
    out[i + 3] = picture.rgba[i + 2];
  }
  return out;
}

}  // namespace ostrelid::background
