// A road table for the links' tests: keeps each peer's registered link as
// the real table does (cleared only by the same call), logs every change,
// and answers last_sent from send times that a test noted or scheduled on
// a clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/local/lan_link.h"
#include "engine/net/clock.h"

namespace ostrelid::lan::testing {

class RecordingRoads final : public LinkRoads {
 public:
  struct Change {
    bool set = false;  // set_link, else clear_link
    std::string peer;
    std::shared_ptr<LinkCall> call;
  };

  explicit RecordingRoads(std::shared_ptr<qn::net::Clock> clock) : clock_(std::move(clock)) {}

  void set_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) override {
    std::lock_guard lock(mutex_);
    links_[peer] = call;
    changes_.push_back({true, peer, call});
  }
  void clear_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) override {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(peer);
    if (it != links_.end() && it->second == call) links_.erase(it);
    changes_.push_back({false, peer, call});
  }
  std::optional<std::int64_t> last_sent(const std::string& peer) override {
    std::lock_guard lock(mutex_);
    const std::int64_t now = static_cast<std::int64_t>(clock_->now_ms());
    std::optional<std::int64_t> last;
    for (const std::int64_t at : sends_[peer]) {
      if (at <= now) last = at;
    }
    return last;
  }

  // note_sent records a send at the clock's time now; send_at schedules one.
  void note_sent(const std::string& peer) { send_at(peer, clock_->now_ms()); }
  void send_at(const std::string& peer, std::int64_t at) {
    std::lock_guard lock(mutex_);
    sends_[peer].push_back(at);
  }

  std::shared_ptr<LinkCall> link(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
  }
  std::vector<Change> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  std::shared_ptr<qn::net::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LinkCall>> links_;
  std::map<std::string, std::vector<std::int64_t>> sends_;
  std::vector<Change> changes_;
};

}  // namespace ostrelid::lan::testing
