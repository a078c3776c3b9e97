/*
 * Picks the way to a peer from one call slot, a map of links and an opener, and keeps send times
 * beside them. Each of the four has its own mutex and no method holds two at once, so there is no
 * lock order to keep. The engine state is read at each lookup, so an ended call is passed over
 * even before it is cleared.
 */
#include "core/roads/roads.h"

#include <chrono>

namespace ostrelid::roads {
namespace {

bool connected(const SharedCall& call) {
  return call && call->state() == qn::call::CallState::InCall;
}

}  // namespace

SharedCall Road::call() const {
  if (const auto* c = std::get_if<Call>(&value)) return c->call;
  if (const auto* l = std::get_if<Link>(&value)) return l->call;
  return nullptr;
}

std::shared_ptr<Roads> Roads::make() { return std::shared_ptr<Roads>(new Roads()); }

// Locals are destroyed in reverse order, so old, declared before the guard, outlives it: if it
// holds the last reference, the call's destructor runs with the mutex free.
void Roads::set_call(const std::string& peer, SharedCall call) {
  std::optional<std::pair<std::string, SharedCall>> old;  // released unlocked
  std::lock_guard lock(active_m_);
  old = std::exchange(active_, std::make_pair(peer, std::move(call)));
}

void Roads::clear_call(const SharedCall& call) {
  std::optional<std::pair<std::string, SharedCall>> old;
  std::lock_guard lock(active_m_);
  // After X was replaced by Y, a late clear_call(X) finds Y here and changes nothing.
  if (active_ && active_->second == call) old = std::exchange(active_, std::nullopt);
}

bool Roads::in_call() const {
  std::lock_guard lock(active_m_);
  return active_ && connected(active_->second);
}

std::vector<std::pair<std::string, SharedCall>> Roads::sessions() const {
  std::lock_guard lock(active_m_);
  if (!active_) return {};
  return {*active_};
}

void Roads::set_link(const std::string& peer, SharedCall call) {
  SharedCall old;
  std::lock_guard lock(links_m_);
  // For a new peer this inserts an empty slot, and old stays null.
  SharedCall& slot = links_[peer];
  old = std::exchange(slot, std::move(call));
}

void Roads::clear_link(const std::string& peer, const SharedCall& call) {
  SharedCall old;
  std::lock_guard lock(links_m_);
  const auto it = links_.find(peer);
  if (it == links_.end() || it->second != call) return;
  old = std::move(it->second);
  links_.erase(it);
}

Road Roads::to(const std::string& peer) const {
  {
    std::lock_guard lock(active_m_);
    if (active_ && active_->first == peer && connected(active_->second)) {
      return Road{Road::Call{active_->second}};
    }
  }
  std::lock_guard lock(links_m_);
  const auto it = links_.find(peer);
  if (it != links_.end() && connected(it->second)) return Road{Road::Link{it->second}};
  return Road{Road::Server{}};
}

Road Roads::to_or_open(const std::string& peer) const {
  Road road = to(peer);
  if (!road.is_server()) return road;
  std::shared_ptr<const Opener> opener;
  {
    std::lock_guard lock(opener_m_);
    // The copied pointer keeps this opener alive while it runs, even if set_opener replaces it
    // meanwhile.
    opener = opener_;
  }
  if (opener) {
    // The opener's call is returned whatever its state, so unlike in to, a Link from here may
    // still be connecting.
    if (SharedCall call = (*opener)(peer)) return Road{Road::Link{std::move(call)}};
  }
  return Road{Road::Server{}};
}

void Roads::set_opener(Opener opener) {
  auto next = std::make_shared<const Opener>(std::move(opener));
  std::lock_guard lock(opener_m_);
  opener_ = std::move(next);
}

void Roads::note_sent(const std::string& peer) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard lock(sent_m_);
  // The latest note wins, even with a smaller time after the clock was set back.
  sent_at_[peer] = ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

std::optional<std::int64_t> Roads::last_sent(const std::string& peer) const {
  std::lock_guard lock(sent_m_);
  const auto it = sent_at_.find(peer);
  if (it == sent_at_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ostrelid::roads
