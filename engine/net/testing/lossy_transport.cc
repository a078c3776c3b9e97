/*
 * Wraps another transport and spoils what is sent through it, leaving received data unchanged.
 * Each send asks decide for a fate, first from the scripted rules and then from the seeded draws,
 * logs it and acts on it. At most one datagram is held; the next send lets it go, and both send
 * and recv release it once its time is up. There is no timer, so a hold expires only while one of
 * them is being called.
 */
#include "engine/net/testing/lossy_transport.h"

#include <algorithm>

#include "engine/net/clock.h"

namespace qn::net::testing {

Match match_first_byte(std::uint8_t value) {
  return [value](const std::uint8_t* bytes, std::size_t length) {
    return length > 0 && bytes[0] == value;
  };
}

LossyTransport::LossyTransport(std::unique_ptr<Transport> inner, std::uint64_t seed,
                               Impairment impairment, Clock& clock)
    : inner_(std::move(inner)), state_(seed), impairment_(impairment), clock_(clock) {}

LossyTransport::~LossyTransport() = default;

void LossyTransport::script(Match match, Fate fate, int times) {
  rules_.push_back(Rule{std::move(match), fate, times});
}

std::size_t LossyTransport::count(Fate fate) const {
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                [fate](const Event& e) { return e.fate == fate; }));
}

// splitmix64: small, fast and the same on every platform.
double LossyTransport::next_uniform() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits fill a double exactly, giving values from 0 up to but not including 1. A
  // chance of 0 therefore never hits and a chance of 1 always does.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

Fate LossyTransport::decide(const std::uint8_t* bytes, std::size_t length) {
  // Three draws per datagram whatever happens, so the n-th datagram's fate
  // depends on the seed and n alone.
  double loss = next_uniform(), dup = next_uniform(), hold = next_uniform();
  // Rules are tried in the order they were scripted, and only the one that decides is used up.
  for (Rule& rule : rules_) {
    if (rule.times > 0 && rule.match(bytes, length)) {
      --rule.times;
      return rule.fate;
    }
  }
  // Earlier tests win: with loss and duplicate both 0.1, about 9 in 100 go out twice.
  if (loss < impairment_.loss) return Fate::kDropped;
  if (dup < impairment_.duplicate) return Fate::kDuplicated;
  if (hold < impairment_.reorder && held_.empty()) return Fate::kHeld;
  return Fate::kSent;
}

void LossyTransport::release_held() {
  if (held_.empty()) return;
  std::vector<std::uint8_t> out;
  // Emptied before the send, so the slot is already free while inner_ runs.
  out.swap(held_);
  inner_->send(out.data(), out.size());
}

void LossyTransport::release_if_due() {
  if (!held_.empty() && clock_.now_ms() >= held_until_) release_held();
}

bool LossyTransport::send(const std::uint8_t* bytes, std::size_t length) {
  // An overdue datagram goes out ahead of the new one, in its original order.
  release_if_due();
  Fate fate = decide(bytes, length);
  events_.push_back(Event{fate, length > 0 ? bytes[0] : std::uint8_t{0}, length});
  bool ok = true;
  switch (fate) {
    case Fate::kDropped:
      // ok stays true, as a sender cannot see a loss.
      break;
    case Fate::kHeld:
      if (held_.empty()) {
        held_.assign(bytes, bytes + length);
        held_until_ =
            clock_.now_ms() + static_cast<std::uint64_t>(std::max(0, impairment_.max_hold_ms));
        // Returns early, since the release at the end would send this datagram at once.
        return true;
      }
      ok = inner_->send(bytes, length);  // one held datagram at a time
      break;
    case Fate::kDuplicated:
      ok = inner_->send(bytes, length);
      inner_->send(bytes, length);
      break;
    case Fate::kSent:
      ok = inner_->send(bytes, length);
      break;
  }
  // A held datagram overtaken by this one goes out now: that is the reorder.
  release_held();
  return ok;
}

int LossyTransport::recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) {
  const std::uint64_t deadline =
      clock_.now_ms() + static_cast<std::uint64_t>(std::max(0, timeout_ms));
  for (;;) {
    release_if_due();
    std::uint64_t now = clock_.now_ms();
    // Waking when the hold expires lets it go out while the caller is still waiting. With a
    // time-out of 100 and a hold due in 15, the inner wait is 15, then about 85.
    std::uint64_t until = held_.empty() ? deadline : std::min(deadline, held_until_);
    auto wait = static_cast<std::int32_t>(until > now ? until - now : 0);
    int n = inner_->recv(buffer, capacity, wait);
    if (n != 0 || clock_.now_ms() >= deadline) {
      release_if_due();
      return n;
    }
  }
}

}  // namespace qn::net::testing
