// A connectivity-check agent scripted on a clock, for tests of the direct
// data paths on virtual time: what gathering finds, when a pair is
// selected, which engine call (a lan::testing::FakeCall) comes over it.
// Every agent records what was done to it, in order, so a test sees the
// servers it was given, the remote lines it took and when.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/messenger/data_paths.h"
#include "core/local/testing/fake_call.h"
#include "engine/net/clock.h"

namespace ostrelid::chat::data_path::testing {

struct AgentScript {
  bool gathers = true;
  std::vector<std::string> candidates = {"candidate:1 1 udp 2130706431 198.18.0.1 5000 typ host"};
  std::string ufrag = "ufragA", password = "passwordpasswordpassword";
  std::optional<std::int64_t> pair_at = {};  // clock time a pair is selected; never without
  // The call over the pair; a refusal without one.
  std::optional<lan::testing::FakeCall> call = {};
  // Gathering waits until the gate opens (a test holds answers alive).
  bool hold_gathering = false;
};

// The record of one agent: its calls in order ("servers:<text>",
// "controlling:<0|1>", "gather", "creds:<ufrag>", "add:<line>", "call:<hex>").
struct AgentLog {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(m);
    return events;
  }
};

class ScriptedAgents : public std::enable_shared_from_this<ScriptedAgents> {
 public:
  explicit ScriptedAgents(std::shared_ptr<qn::net::Clock> clock) : clock_(std::move(clock)) {}

  // queue gives the next agent made its script; with none queued, the
  // default script; refuse makes the next one fail to be made.
  void queue(AgentScript s) {
    std::lock_guard lock(m_);
    scripts_.push_back(std::move(s));
  }
  void refuse_next() {
    std::lock_guard lock(m_);
    scripts_.push_back(std::nullopt);
  }
  void set_default(AgentScript s) {
    std::lock_guard lock(m_);
    default_ = std::move(s);
  }
  void open_gate() {
    {
      std::lock_guard lock(m_);
      gate_open_ = true;
    }
    gate_.notify_all();
  }
  std::vector<std::shared_ptr<AgentLog>> logs() {
    std::lock_guard lock(m_);
    return logs_;
  }
  std::size_t made() {
    std::lock_guard lock(m_);
    return logs_.size();
  }
  // gathering: agents waiting at the gate now.
  std::size_t gathering() {
    std::lock_guard lock(m_);
    return at_gate_;
  }

  Environment environment(std::vector<std::string> builtin = {"stun:builtin1.test:3478",
                                                              "stun:builtin2.test:3478"}) {
    Environment e;
    e.clock = clock_;
    e.builtin_stun = std::move(builtin);
    e.make_agent = [self = shared_from_this()]() -> std::unique_ptr<Agent> { return self->make(); };
    return e;
  }

 private:
  class Scripted final : public Agent {
   public:
    Scripted(std::shared_ptr<ScriptedAgents> owner, AgentScript s, std::shared_ptr<AgentLog> log)
        : owner_(std::move(owner)), s_(std::move(s)), log_(std::move(log)) {}

    bool set_servers(std::string_view text) override {
      log_->add("servers:" + std::string(text));
      return true;
    }
    bool set_controlling(bool c) override {
      log_->add(c ? "controlling:1" : "controlling:0");
      return true;
    }
    bool gather(std::int64_t ms) override {
      log_->add("gather");
      if (s_.hold_gathering) owner_->wait_gate();
      owner_->clock_->sleep_ms(s_.gathers ? 100 : ms);
      // Gathering starts afresh: remote lines added before are forgotten.
      remote_lines_.clear();
      return s_.gathers;
    }
    std::vector<std::string> candidates() const override { return s_.candidates; }
    std::string local_ufrag() const override { return s_.ufrag; }
    std::string local_password() const override { return s_.password; }
    bool set_remote_credentials(std::string_view u, std::string_view) override {
      log_->add("creds:" + std::string(u));
      return true;
    }
    bool add_remote_candidate(std::string_view line) override {
      log_->add("add:" + std::string(line));
      remote_lines_.emplace_back(line);
      return true;
    }
    std::optional<bool> check(std::int64_t ms) override {
      owner_->clock_->sleep_ms(ms);
      return selected();
    }
    bool connected() const override { return selected(); }
    lan::CallResult call(const qn::identity::Identity&, bool,
                         const Fingerprint& expected) override {
      log_->add("call:" + expected.hex());
      if (!s_.call) return qn::fail(qn::error::Error(-8));
      return std::unique_ptr<lan::LinkCall>(std::make_unique<lan::testing::FakeCall>(*s_.call));
    }

   private:
    // A pair needs a remote line that outlived gathering.
    bool selected() const {
      return s_.pair_at && !remote_lines_.empty() &&
             static_cast<std::int64_t>(owner_->clock_->now_ms()) >= *s_.pair_at;
    }
    std::shared_ptr<ScriptedAgents> owner_;
    AgentScript s_;
    std::shared_ptr<AgentLog> log_;
    std::vector<std::string> remote_lines_;
  };

  std::unique_ptr<Agent> make() {
    std::lock_guard lock(m_);
    std::optional<AgentScript> s = default_;
    if (!scripts_.empty()) {
      s = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (!s) return nullptr;
    auto log = std::make_shared<AgentLog>();
    logs_.push_back(log);
    return std::make_unique<Scripted>(shared_from_this(), std::move(*s), log);
  }
  void wait_gate() {
    std::unique_lock lock(m_);
    ++at_gate_;
    gate_.wait(lock, [this] { return gate_open_; });
    --at_gate_;
  }

  std::shared_ptr<qn::net::Clock> clock_;
  std::mutex m_;
  std::condition_variable gate_;
  bool gate_open_ = false;
  std::size_t at_gate_ = 0;
  std::deque<std::optional<AgentScript>> scripts_;
  std::optional<AgentScript> default_ = AgentScript{};
  std::vector<std::shared_ptr<AgentLog>> logs_;
};

}  // namespace ostrelid::chat::data_path::testing
