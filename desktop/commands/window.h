// A web-view window as command bodies and the settings apply step reach it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrelid::commands {

// GTK 3 offers no way to keep a window out of screenshots, on X11 or
// Wayland: asking for it must not pass for success.
inline constexpr std::string_view kNoContentProtection =
    "this desktop cannot keep windows out of screenshots";

class Window {
 public:
  virtual ~Window() = default;
  // protect_content switches the window's content protection; answers the
  // window system's error text, or none. Event-loop thread only.
  virtual std::optional<std::string> protect_content(bool on) = 0;
};

}  // namespace ostrelid::commands
