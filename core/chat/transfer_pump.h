// The frame pump: sends the frame texts of a staged transfer over a channel
// with delivery confirmation, at a paced rate, and waits until the peer has
// confirmed every frame. The rate is a token bucket whose window (frames a
// second) follows the confirmation latency once a second, so that a
// transfer on the call the user talks on leaves room for the voice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/net/clock.h"

namespace qn::call {
class Call;
}

namespace ostrelid::chat::transfer_out {

// Session: a channel that carries texts with delivery confirmation.
class Session {
 public:
  virtual ~Session() = default;
  // send hands one text over; its sequence number, or nothing when refused.
  virtual std::optional<std::uint64_t> send(std::string_view text) = 0;
  virtual bool delivered(std::uint64_t seq) = 0;
  // next_failed takes the next text the channel gave up on.
  virtual std::optional<std::uint64_t> next_failed() = 0;
  virtual bool live() = 0;
};

// GivenUp: the texts a channel gave up on lately. Every pump on one channel
// drains it through the same GivenUp, so a failure taken by one pump is
// still seen by the pump that owns the text.
class GivenUp {
 public:
  static constexpr std::size_t kKept = 4096;
  // drain takes every given-up text of the channel into the recent set.
  void drain(Session& channel);
  bool contains(std::uint64_t seq) const;

 private:
  mutable std::mutex m_;
  std::deque<std::uint64_t> order_;
  std::unordered_set<std::uint64_t> recent_;
};

// CallSession: the engine call as a Session, with the call's one GivenUp
// (given_up_of: shared by every CallSession on that call).
class CallSession final : public Session {
 public:
  explicit CallSession(std::shared_ptr<qn::call::Call> call);
  std::optional<std::uint64_t> send(std::string_view text) override;
  bool delivered(std::uint64_t seq) override;
  std::optional<std::uint64_t> next_failed() override;
  bool live() override;
  GivenUp& given_up() { return *given_up_; }

 private:
  std::shared_ptr<qn::call::Call> call_;
  std::shared_ptr<GivenUp> given_up_;
};
std::shared_ptr<GivenUp> given_up_of(const qn::call::Call* call);

// Pacing modes: 0 on the call the user talks on, 1 on a direct link while a
// call is connected, 2 on a direct link with no call.
struct Pace {
  std::optional<std::uint64_t> base_ms;  // lowest median latency so far
  std::uint32_t window = 4;              // frames a second

  static Pace fresh(int mode);
  // after_sample: the next window from the latencies (ms) gathered since
  // the last adjustment.
  static Pace after_sample(Pace pace, int mode, std::vector<std::uint64_t> samples);
  bool operator==(const Pace&) const = default;
};

struct PumpConfig {
  std::chrono::milliseconds pause{60};
  std::function<int()> mode = [] { return 0; };
  std::function<bool()> stopped = [] { return false; };
  std::function<void(std::uint64_t)> progress = [](std::uint64_t) {};
  std::uint32_t in_flight = 16;
  bool stall_limit = false;
};

struct PumpResult {
  std::uint64_t confirmed = 0;
  bool complete = false;
  bool operator==(const PumpResult&) const = default;
};

// pump sends frames[start..] in order and waits for their confirmation.
// given_up: the channel's shared record of failures (a private one when
// null). Blocks its thread; sleeps on clock.
PumpResult pump(Session& channel, std::span<const std::string> frames, std::size_t start,
                const PumpConfig& config, qn::net::Clock& clock, GivenUp* given_up = nullptr);

}  // namespace ostrelid::chat::transfer_out
