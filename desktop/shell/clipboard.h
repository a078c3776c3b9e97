// The private clipboard over GTK: a secret goes on the CLIPBOARD selection
// only (never PRIMARY), as UTF-8 text plus the hint that tells clipboard
// history keepers to leave it out, and is cleared after a delay when the
// clipboard still holds it. Every copy of the text we keep is wiped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "desktop/commands/platform.h"

namespace ostrelid::shell {

// The target that history keepers read; its content says what to do.
inline constexpr std::string_view kPasswordHintTarget = "x-kde-passwordManagerHint";

// Made with std::make_shared: a pending clear holds it weakly.
class GtkSecretClipboard final : public commands::SecretClipboard,
                                 public std::enable_shared_from_this<GtkSecretClipboard> {
 public:
  explicit GtkSecretClipboard(std::chrono::milliseconds clear_after = std::chrono::seconds(120))
      : clear_after_(clear_after) {}
  ~GtkSecretClipboard() override;

  std::optional<std::string> copy(std::string_view text) override;

  // clear takes back the copy the clipboard still holds of ours.
  void clear();
  // clear_on_shutdown clears when app shuts down, before the toolkit hands
  // the clipboards it may store to a clipboard manager.
  void clear_on_shutdown(GApplication* app);

 private:
  struct Offer;
  static void on_get(void* clipboard, void* selection, unsigned info, void* offer);
  static void on_clear(void* clipboard, void* offer);

  std::chrono::milliseconds clear_after_;
  Offer* offered_ = nullptr;  // ours while the clipboard holds it
  std::uint64_t serial_ = 0;
};

}  // namespace ostrelid::shell
