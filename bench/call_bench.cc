// Per-frame costs of the call's hand-off and playout pieces: one 20 ms frame
// through a frame ring (beside a plain copy in and out, the floor any ring
// pays), one frame through the jitter buffer, and one text through the text
// channel to its acknowledgement.
#include <array>
#include <cstdint>
#include <cstring>

#include "bench/ratio_main.h"
#include "engine/call/chat.h"
#include "engine/call/frame_ring.h"
#include "engine/call/jitter_buffer.h"

namespace {

void ring_frame_in_out(benchmark::State& state) {
  static qn::call::WideFrameRing ring;
  std::array<std::int16_t, 320> in{}, out{};
  for (auto _ : state) {
    ring.write(in.data());
    benchmark::DoNotOptimize(ring.read(out.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ring_frame_in_out)->Name("ours/wide_frame_in_out");

void memcpy_frame_in_out(benchmark::State& state) {
  static std::array<std::array<std::int16_t, 320>, 32> slots;
  std::array<std::int16_t, 320> in{}, out{};
  std::uint32_t i = 0;
  for (auto _ : state) {
    std::memcpy(slots[i % 32].data(), in.data(), sizeof in);
    std::memcpy(out.data(), slots[i % 32].data(), sizeof out);
    ++i;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpy_frame_in_out)->Name("memcpy/wide_frame_in_out");

void jitter_push_pop(benchmark::State& state) {
  qn::call::JitterBuffer jb(3);
  std::uint8_t frame[160] = {}, out[160];
  std::uint8_t mode;
  std::size_t len;
  std::uint32_t n = 0;
  std::uint64_t now = 1000;
  jb.push(n++, frame, 160, 1, now);
  for (auto _ : state) {
    now += 20;
    jb.push(n++, frame, 160, 1, now);
    benchmark::DoNotOptimize(jb.pop(out, &mode, &len));
  }
}
BENCHMARK(jitter_push_pop)->Name("ours/jitter_push_pop");

void text_round_trip(benchmark::State& state) {
  qn::call::ChatChannel a, b;
  std::uint8_t buf[944];
  std::size_t len;
  qn::net::PacketType type;
  qn::call::TextMessage m;
  std::uint64_t now = 0;
  for (auto _ : state) {
    a.send("a short text of about forty bytes, UTF-8", now);
    a.next_outbound(now, &type, buf, sizeof buf, &len);
    b.on_payload(type, buf, len, now);
    b.next_received(&m);
    b.next_outbound(now, &type, buf, sizeof buf, &len);
    a.on_payload(type, buf, len, now);
    ++now;
  }
}
BENCHMARK(text_round_trip)->Name("ours/text_round_trip");

}  // namespace

OSTRELID_BENCH_MAIN()
