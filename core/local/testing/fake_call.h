// A call scripted on a clock, for tests of the direct links on virtual time:
// when it gets through its handshake, when it ends by itself, when packets
// and texts arrive. Copies share one call, so a test keeps a copy to watch
// what the links did with it (started, hung up, and when).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/local/link_call.h"
#include "engine/net/clock.h"

namespace ostrelid::lan::testing {

struct CallScript {
  std::optional<std::int64_t> in_call_at = {};  // never: it stays in its handshake
  std::optional<std::int64_t> ends_at = {};     // Ended (Failed if it never got in call)
  std::vector<std::int64_t> packets_at = {};    // arrival times of received packets
  bool busy = false;                            // a packet arrives before every reading
  std::vector<std::pair<std::int64_t, std::string>> texts = {};  // in arrival order
  std::optional<qn::identity::Fingerprint> peer = {};
};

class FakeCall final : public LinkCall {
 public:
  FakeCall(std::shared_ptr<qn::net::Clock> clock, CallScript script)
      : s_(std::make_shared<Shared>(std::move(clock), std::move(script))) {}

  void start() override {
    std::lock_guard lock(s_->mutex);
    s_->started = true;
  }
  qn::call::CallState state() const override {
    std::lock_guard lock(s_->mutex);
    return state_locked();
  }
  void hangup() const override {
    std::lock_guard lock(s_->mutex);
    if (!s_->hung_up_at) s_->hung_up_at = now();
  }
  qn::call::Counters counters() const override {
    std::lock_guard lock(s_->mutex);
    qn::call::Counters c;
    if (s_->script.busy) {
      c.packets_received = ++s_->readings;
    } else {
      const std::int64_t t = now();
      c.packets_received = static_cast<std::int32_t>(
          std::count_if(s_->script.packets_at.begin(), s_->script.packets_at.end(),
                        [t](std::int64_t at) { return at <= t; }));
    }
    return c;
  }
  std::optional<std::string> next_text() const override {
    std::lock_guard lock(s_->mutex);
    auto& texts = s_->script.texts;
    if (s_->taken >= texts.size() || texts[s_->taken].first > now()) return std::nullopt;
    return texts[s_->taken++].second;
  }
  std::optional<qn::identity::Fingerprint> peer() const override {
    std::lock_guard lock(s_->mutex);
    return s_->reached ? s_->script.peer : std::nullopt;
  }
  std::shared_ptr<qn::call::Call> engine() const override { return nullptr; }

  bool started() const {
    std::lock_guard lock(s_->mutex);
    return s_->started;
  }
  std::optional<std::int64_t> hung_up_at() const {
    std::lock_guard lock(s_->mutex);
    return s_->hung_up_at;
  }
  std::size_t texts_taken() const {
    std::lock_guard lock(s_->mutex);
    return s_->taken;
  }
  // same: both handles are one call.
  bool same(const LinkCall* other) const {
    const auto* fake = dynamic_cast<const FakeCall*>(other);
    return fake != nullptr && fake->s_ == s_;
  }

 private:
  struct Shared {
    Shared(std::shared_ptr<qn::net::Clock> c, CallScript s)
        : clock(std::move(c)), script(std::move(s)) {}
    std::shared_ptr<qn::net::Clock> clock;
    CallScript script;
    std::mutex mutex;
    bool started = false;
    mutable bool reached = false;  // has been seen in call
    std::optional<std::int64_t> hung_up_at;
    std::int32_t readings = 0;
    std::size_t taken = 0;
  };

  std::int64_t now() const { return static_cast<std::int64_t>(s_->clock->now_ms()); }

  qn::call::CallState state_locked() const {
    using qn::call::CallState;
    if (s_->hung_up_at) return CallState::Ended;
    if (!s_->started) return CallState::Started;
    const std::int64_t t = now();
    const auto& sc = s_->script;
    const bool in_call = sc.in_call_at && t >= *sc.in_call_at;
    if (sc.ends_at && t >= *sc.ends_at) {
      return in_call || s_->reached ? CallState::Ended : CallState::Failed;
    }
    if (in_call) {
      s_->reached = true;
      return CallState::InCall;
    }
    return CallState::Handshaking;
  }

  std::shared_ptr<Shared> s_;
};

// FakeCalls hands out scripted calls in order, one queue for dials and one
// for answers (an empty slot, or an empty queue, is a refusal), and records
// every attempt with the clock's time.
class FakeCalls final : public CallMaker {
 public:
  struct Attempt {
    std::int64_t at = 0;
    std::string host;
    std::uint16_t port = 0;
    std::optional<qn::identity::Fingerprint> expected;
    std::int32_t timeout_ms = 0;
  };

  explicit FakeCalls(std::shared_ptr<qn::net::Clock> clock) : clock_(std::move(clock)) {}

  void queue_dial(std::optional<FakeCall> call) {
    std::lock_guard lock(mutex_);
    dials_.push_back(std::move(call));
  }
  void queue_answer(std::optional<FakeCall> call) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(call));
  }
  std::vector<Attempt> dial_attempts() const {
    std::lock_guard lock(mutex_);
    return dial_attempts_;
  }
  std::vector<Attempt> answer_attempts() const {
    std::lock_guard lock(mutex_);
    return answer_attempts_;
  }

  // hold_dials makes every dial wait inside the maker until release_dials.
  void hold_dials() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_dials() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  CallResult dial(const qn::identity::Identity&, std::string_view host, std::uint16_t port,
                  const qn::identity::Fingerprint& expected) override {
    std::unique_lock lock(mutex_);
    dial_attempts_.push_back(Attempt{now(), std::string(host), port, expected, 0});
    released_.wait(lock, [this] { return !held_; });
    return take(dials_);
  }
  CallResult answer_ex(const qn::identity::Identity&, std::uint16_t port,
                       std::int32_t timeout_ms) override {
    std::lock_guard lock(mutex_);
    answer_attempts_.push_back(Attempt{now(), "", port, std::nullopt, timeout_ms});
    return take(answers_);
  }

 private:
  std::int64_t now() const { return static_cast<std::int64_t>(clock_->now_ms()); }

  static CallResult take(std::deque<std::optional<FakeCall>>& queue) {
    constexpr std::int32_t kRefused = -5;
    if (queue.empty()) return qn::fail(qn::error::Error(kRefused));
    std::optional<FakeCall> call = std::move(queue.front());
    queue.pop_front();
    if (!call) return qn::fail(qn::error::Error(kRefused));
    return std::unique_ptr<LinkCall>(std::make_unique<FakeCall>(*call));
  }

  std::shared_ptr<qn::net::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<std::optional<FakeCall>> dials_, answers_;
  std::vector<Attempt> dial_attempts_, answer_attempts_;
};

}  // namespace ostrelid::lan::testing
