/*
 * Decides from the environment and the machine how the program's windows and web pages are drawn
 * and how memory is allocated, and passes the decisions on as environment variables. wants_x11,
 * paints_on_cpu and allocator_tunables only compute an answer; the choose functions collect their
 * inputs and call setenv. Since setenv must not race with a getenv in another thread, they belong
 * before any thread starts.
 */
#include "desktop/display.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrelid::display {

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80             ? 1
              : (b & 0xE0) == 0xC0 ? 2
              : (b & 0xF0) == 0xE0 ? 3
              : (b & 0xF8) == 0xF0 ? 4
                                   : 0;
    if (len == 0 || i + len > text.size()) return false;
    // Keeps the payload bits of the lead byte: for three bytes 0x7F >> 3 is 0x0F.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. It rejects overlong
    // forms: C0 80 decodes to 0, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool wants_x11(const std::string& kernel_release, const std::optional<std::string>& wsl_distro,
               const std::optional<std::string>& gdk_backend) {
  // An empty variable counts as unset, here and for the distribution name.
  if (gdk_backend && !gdk_backend->empty()) return false;
  if (wsl_distro && !wsl_distro->empty()) return true;
  std::string lower = kernel_release;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("microsoft") != std::string::npos;
}

bool paints_on_cpu(bool has_render_node, const std::optional<std::string>& software_gl,
                   bool user_chose_renderer) {
  if (user_chose_renderer) return false;
  // Read as the GL library reads it: a false word or an empty value is no.
  if (software_gl && !software_gl->empty() && *software_gl != "0" && *software_gl != "false" &&
      *software_gl != "no") {
    return true;
  }
  return !has_render_node;
}

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool has_render_node() {
  std::error_code ignored;
  // With the error code, a missing /dev/dri gives an empty range instead of an exception, so the
  // answer is no.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

void choose() {
  // Stays empty when the file cannot be read; the environment variables then decide alone.
  std::string release;
  if (std::ifstream file("/proc/sys/kernel/osrelease"); file) {
    std::ostringstream text;
    text << file.rdbuf();
    release = text.str();
  }
  if (wants_x11(release, env_text("WSL_DISTRO_NAME"), env_text("GDK_BACKEND"))) {
    setenv("GDK_BACKEND", "x11", 1);
  }
}

void choose_painting() {
  // Read by the web processes, which inherit it.
  if (paints_on_cpu(has_render_node(), env_text("LIBGL_ALWAYS_SOFTWARE"),
                    std::getenv(kCpuPainting) != nullptr)) {
    setenv(kCpuPainting, "1", 1);
  }
}

// Tunables are joined by colons: "a=1" becomes "a=1:glibc.malloc.mmap_threshold=1048576". A value
// that already names the threshold comes back unchanged, so applying this twice adds nothing.
std::string allocator_tunables(const std::optional<std::string>& current) {
  constexpr const char* kThreshold = "glibc.malloc.mmap_threshold=1048576";
  if (!current || current->empty()) return kThreshold;
  if (current->find("glibc.malloc.mmap_threshold=") != std::string::npos) return *current;
  return *current + ":" + kThreshold;
}

void choose_allocator() {
  setenv("GLIBC_TUNABLES", allocator_tunables(env_text("GLIBC_TUNABLES")).c_str(), 1);
}

}  // namespace ostrelid::display
