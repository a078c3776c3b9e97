// The unread count as the tray shows it: the tooltip text and the red dot
// drawn on a copy of the icon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelid::background {

// 8-bit RGBA, rows from the top, 4 bytes per pixel.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// draw_badge draws the dot with its white rim into the top right corner of
// picture; a picture with no width or height is left alone.
void draw_badge(Picture& picture);

// tooltip_for answers "Ostrelid", or with n > 0 "Ostrelid · " and the
// shell's "Unread: n".
std::string tooltip_for(std::uint64_t n);

// to_argb answers the picture as the tray's pixmap wants it: ARGB32 in
// network byte order.
std::vector<std::uint8_t> to_argb(const Picture& picture);

}  // namespace ostrelid::background
