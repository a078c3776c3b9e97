// The unread watcher: every 2 s it counts the conversations with unread
// lines and hands a changed count, or a changed window, to the tray.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/runtime/runtime.h"
#include "core/settings/settings.h"

namespace ostrelid::background {

inline constexpr std::chrono::milliseconds kUnreadPeriod{2000};

struct UnreadSources {
  std::function<settings::Settings()> settings;
  // the conversations with unread lines; none on a store error (counted 0)
  std::function<std::optional<std::int64_t>()> count;
  std::function<bool()> window_exists;
  // posts mark_unread(n) to the main loop
  std::function<void(std::uint64_t)> mark;
};

// One watcher's memory between passes.
class UnreadWatcher {
 public:
  // pass answers the count to hand on, when it or the window's existence
  // changed since the last pass (always on the first).
  std::optional<std::uint64_t> pass(std::uint64_t count, bool window);

 private:
  bool first_ = true;
  std::uint64_t count_ = 0;
  bool window_ = false;
};

// watch_unread starts the watcher on rt; it runs detached for the life of
// the runtime.
void watch_unread(runtime::Runtime& rt, UnreadSources sources);

}  // namespace ostrelid::background
