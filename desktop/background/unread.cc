#include "desktop/background/unread.h"

namespace ostrelid::background {

namespace {

runtime::Task<void> unread_loop(runtime::Runtime& rt, UnreadSources sources) {
  UnreadWatcher watcher;
  for (;;) {
    std::uint64_t count = 0;
    if (sources.settings().unread_badge) {
      const auto counted = sources.count();
      if (counted && *counted > 0) count = static_cast<std::uint64_t>(*counted);
    }
    if (auto changed = watcher.pass(count, sources.window_exists())) sources.mark(*changed);
    co_await rt.sleep(kUnreadPeriod);
  }
}

}  // namespace

std::optional<std::uint64_t> UnreadWatcher::pass(std::uint64_t count, bool window) {
  if (!first_ && count == count_ && window == window_) return std::nullopt;
  first_ = false;
  count_ = count;
  window_ = window;
  return count;
}

void watch_unread(runtime::Runtime& rt, UnreadSources sources) {
  rt.spawn(unread_loop(rt, std::move(sources)));
}

}  // namespace ostrelid::background
