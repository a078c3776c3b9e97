/*
 * Sends staged frames at a rate that follows the confirmation latency, and decides when a run is
 * complete or has to end early. Each pass of pump refills the token bucket, sends what the tokens
 * and the in-flight limit allow, takes confirmations from the head of the queue, then checks for a
 * stall and for given-up frames. About once a second the gathered latencies go through
 * Pace::after_sample, which sets the next window. Failures are read through a GivenUp record that
 * the sessions of one call share.
 */
#include "core/chat/transfer_pump.h"

#include <algorithm>
#include <map>

#include "engine_binding/call.h"

namespace ostrelid::chat::transfer_out {

// A number already in the recent set is skipped, so order_ and recent_ hold the same numbers. Past
// kKept the oldest leaves both, which bounds the memory.
void GivenUp::drain(Session& channel) {
  std::lock_guard lock(m_);
  while (auto seq = channel.next_failed()) {
    if (!recent_.insert(*seq).second) continue;
    order_.push_back(*seq);
    if (order_.size() > kKept) {
      recent_.erase(order_.front());
      order_.pop_front();
    }
  }
}

bool GivenUp::contains(std::uint64_t seq) const {
  std::lock_guard lock(m_);
  return recent_.count(seq) != 0;
}

std::shared_ptr<GivenUp> given_up_of(const qn::call::Call* call) {
  // Keyed by address: every CallSession holds its call, so an address is
  // not reused while an entry for it can still be found alive.
  static std::mutex m;
  // Weak pointers: a record lives as long as some session holds it, and expired entries are swept
  // out on the next lookup.
  static std::map<const qn::call::Call*, std::weak_ptr<GivenUp>> all;
  std::lock_guard lock(m);
  std::erase_if(all, [](const auto& e) { return e.second.expired(); });
  if (auto found = all[call].lock()) return found;
  auto fresh = std::make_shared<GivenUp>();
  all[call] = fresh;
  return fresh;
}

// given_up_ is built from call_, so call_ has to stay declared before it in the class.
CallSession::CallSession(std::shared_ptr<qn::call::Call> call)
    : call_(std::move(call)), given_up_(given_up_of(call_.get())) {}

std::optional<std::uint64_t> CallSession::send(std::string_view text) { return call_->send(text); }
bool CallSession::delivered(std::uint64_t seq) { return call_->delivered(seq); }
std::optional<std::uint64_t> CallSession::next_failed() { return call_->next_failed(); }
bool CallSession::live() { return call_->live(); }

namespace {

constexpr std::uint64_t kRiseLimitMs = 150;
constexpr std::uint64_t kStallSeconds = 5;

std::uint32_t cap_of(int mode) { return mode == 0 ? 12 : 48; }
std::uint32_t step_of(int mode) { return mode == 0 ? 1 : 4; }

struct InFlight {
  std::uint64_t seq;
  std::uint64_t sent_ms;
};

}  // namespace

Pace Pace::fresh(int mode) {
  return Pace{std::nullopt, mode == 2 ? 100u : mode == 1 ? 8u : 4u};
}

Pace Pace::after_sample(Pace pace, int mode, std::vector<std::uint64_t> samples) {
  if (mode == 2) return pace;
  const std::uint32_t cap = cap_of(mode);
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    // For an even count this is the upper of the two middle values: 40 and 90 give 90.
    const std::uint64_t median = samples[samples.size() / 2];
    // The base is lowered to the median first, so the unsigned subtraction below cannot wrap.
    pace.base_ms = pace.base_ms ? std::min(*pace.base_ms, median) : median;
    // With a base of 80 ms, a median of 240 is a rise of 160, so a window of 12 halves to 6; a
    // median of 200 would let it grow by one step instead.
    if (median - *pace.base_ms > kRiseLimitMs) {
      pace.window = std::max<std::uint32_t>(pace.window / 2, 2);
    } else {
      pace.window = std::min(pace.window + step_of(mode), cap);
    }
  }
  pace.window = std::clamp<std::uint32_t>(pace.window, 2, cap);
  return pace;
}

PumpResult pump(Session& channel, std::span<const std::string> frames, std::size_t start,
                const PumpConfig& config, qn::net::Clock& clock, GivenUp* given_up) {
  GivenUp own;
  GivenUp& failures = given_up ? *given_up : own;
  int mode = config.mode();
  Pace pace = Pace::fresh(mode);
  std::size_t next = start;
  std::uint64_t confirmed = 0;
  double tokens = 1.0;
  std::deque<InFlight> queue;
  std::vector<std::uint64_t> samples;
  std::uint64_t last = clock.now_ms();
  std::uint64_t window_start = last;
  std::uint64_t last_progress = last;
  bool had_confirmation = false;
  std::optional<std::uint64_t> reported;
  auto report = [&] {
    // reported starts out empty, which differs from 0, so the first call reports even when nothing
    // is confirmed yet.
    if (reported == confirmed) return;
    reported = confirmed;
    config.progress(confirmed);
  };

  for (;;) {
    // Tested before live and stopped, so a channel that closes after the last confirmation still
    // counts as complete.
    if (next >= frames.size() && queue.empty()) {
      report();
      return {confirmed, true};
    }
    if (!channel.live() || config.stopped()) return {confirmed, false};
    const std::uint64_t now = clock.now_ms();
    // At least one whole token must fit, or a window of 4 (4 / 5 = 0.8) could never send; a window
    // of 100 allows bursts of 20.
    const double capacity = std::max(pace.window / 5.0, 1.0);
    tokens = std::min(tokens + static_cast<double>(now - last) / 1000.0 * pace.window, capacity);
    last = now;

    while (next < frames.size() && queue.size() < config.in_flight && tokens >= 1.0) {
      auto seq = channel.send(frames[next]);
      if (!seq) return {confirmed, false};
      // Time spent with nothing in flight does not count towards a stall.
      if (queue.empty()) last_progress = now;
      queue.push_back({*seq, now});
      tokens -= 1.0;
      ++next;
    }

    bool moved = false;
    // Only the head is asked, so confirmed counts an unbroken run of frames from start; a later
    // frame confirmed early waits its turn.
    while (!queue.empty() && channel.delivered(queue.front().seq)) {
      samples.push_back(now - queue.front().sent_ms);
      queue.pop_front();
      ++confirmed;
      had_confirmation = moved = true;
    }
    if (moved) last_progress = now;

    // Whole seconds are compared, so this ends the run from 6,000 ms without progress on, and only
    // after a first confirmation has come.
    if (config.stall_limit && !queue.empty() && had_confirmation &&
        (now - last_progress) / 1000 > kStallSeconds) {
      return {confirmed, false};
    }

    failures.drain(channel);
    for (const auto& f : queue) {
      if (failures.contains(f.seq)) return {confirmed, false};
    }

    if (now - window_start >= 1000) {
      const int now_mode = config.mode();
      // Latencies measured under another mode say nothing about the new one, so a mode change
      // starts a fresh pace without them.
      pace = now_mode == mode ? Pace::after_sample(pace, mode, std::move(samples))
                              : Pace::fresh(now_mode);
      mode = now_mode;
      samples.clear();
      window_start = now;
    }
    report();
    clock.sleep_ms(config.pause.count());
  }
}

}  // namespace ostrelid::chat::transfer_out
