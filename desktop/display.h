// Display backend choice, made before anything graphical exists.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::display {

// wants_x11 is the pure decision: a user's GDK_BACKEND wins; a Windows
// subsystem environment (WSL_DISTRO_NAME, or a kernel release naming
// "microsoft") asks for X11.
bool wants_x11(const std::string& kernel_release, const std::optional<std::string>& wsl_distro,
               const std::optional<std::string>& gdk_backend);

// choose reads the environment and /proc/sys/kernel/osrelease and sets
// GDK_BACKEND=x11 when wants_x11 says so.
void choose();

// env_text answers an environment variable, or none when it is unset or not
// valid UTF-8.
std::optional<std::string> env_text(const char* name);

// valid_utf8 says whether text is well-formed UTF-8.
bool valid_utf8(const std::string& text);

}  // namespace ostrelid::display
