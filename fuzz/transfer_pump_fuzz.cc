// The frame pump against a channel whose confirmations, refusals, failures
// and liveness come from the input, on virtual time; and the selection of
// frames by arbitrary ranges. The pump must end, never have more than
// in_flight frames unconfirmed and never report more than it confirmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/chat/transfer_out.h"
#include "core/chat/transfer_pump.h"

namespace {

using namespace ostrelid::chat;

struct Bytes {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

struct FuzzChannel : transfer_out::Session {
  Bytes& in;
  qn::net::VirtualClock& clock;
  std::uint32_t in_flight;
  std::uint64_t sent = 0;
  std::set<std::uint64_t> confirmed, unconfirmed, given_up;
  FuzzChannel(Bytes& b, qn::net::VirtualClock& c, std::uint32_t limit)
      : in(b), clock(c), in_flight(limit) {}

  std::optional<std::uint64_t> send(std::string_view) override {
    if (in.next() % 16 == 0) return std::nullopt;
    ++sent;
    unconfirmed.insert(sent);
    // The pump asks only about its oldest frame, so what it has not seen
    // confirmed is exactly what it holds in flight.
    if (unconfirmed.size() > in_flight) std::abort();
    return sent;
  }
  bool delivered(std::uint64_t seq) override {
    if (confirmed.count(seq)) return true;
    if (in.next() % 3 == 0) {
      confirmed.insert(seq);
      unconfirmed.erase(seq);
      return true;
    }
    return false;
  }
  std::optional<std::uint64_t> next_failed() override {
    const std::uint8_t b = in.next();
    if (b % 29 != 0 || sent == 0) return std::nullopt;
    // As the engine's queue does, a given-up frame is told once: a drain
    // then ends whatever the input.
    const std::uint64_t seq = 1 + b % sent;
    if (!given_up.insert(seq).second) return std::nullopt;
    return seq;
  }
  bool live() override { return !in.done() && in.next() % 61 != 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  const std::size_t count = in.next() % 64;
  const std::size_t start = in.next() % 70;
  const bool direct = in.next() & 1;
  std::vector<std::string> frames(count, "f");
  qn::net::VirtualClock clock;
  transfer_out::PumpConfig config;
  config.pause = std::chrono::milliseconds(direct ? 40 : 60);
  config.in_flight = direct ? 8 : 16;
  config.stall_limit = direct;
  const int first_mode = in.next() % 3;
  config.mode = [&] { return in.done() ? first_mode : in.next() % 3; };
  std::uint64_t reported = 0;
  config.progress = [&](std::uint64_t n) { reported = n; };
  FuzzChannel channel(in, clock, config.in_flight);
  const auto r = transfer_out::pump(channel, frames, start, config, clock);
  // Confirmation is counted in order, so never more than were confirmed
  // by the channel nor more than the frames from start.
  if (r.confirmed > channel.confirmed.size()) std::abort();
  if (r.confirmed > (start < count ? count - start : 0)) std::abort();
  if (reported > r.confirmed) std::abort();
  if (r.complete && r.confirmed != (start < count ? count - start : 0)) std::abort();

  // needed with arbitrary ranges: each frame at most once, in frame order.
  std::vector<std::string> numbered;
  for (std::size_t i = 0; i < count; ++i) numbered.push_back(std::to_string(i));
  std::vector<ranges::Range> wanted;
  while (!in.done() && wanted.size() < 8) {
    const std::uint32_t a = in.next() | (in.next() << 8);
    const std::uint32_t b = in.next() | (in.next() << 8);
    wanted.push_back({a, b});
  }
  const auto picked = transfer_out::needed(numbered, wanted);
  long last = -1;
  for (const auto& p : picked) {
    const long i = std::strtol(p.c_str(), nullptr, 10);
    if (i <= last || i >= static_cast<long>(count)) std::abort();
    last = i;
  }
  return 0;
}
