// Reassembly throughput of the video receiver with frames sized for the top
// send rate (2.5 Mbit/s at 25 frames a second, a keyframe of four times the
// size every 50 frames). The "x_top_rate" counter tells how many seconds of
// top-rate video one second of work reassembles.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/call/video/video_channel.h"
#include "engine/call/video/video_receiver.h"
#include "engine/call/video/video_sender.h"

namespace {

using namespace qn::call::video;

constexpr std::uint32_t kTopRate = RateController::kMaxRate;
constexpr std::uint32_t kFps = 25;
constexpr std::uint32_t kFrameBytes = kTopRate / 8 / kFps;  // 12,500 bytes, 11 fragments

std::uint32_t frame_size(std::uint32_t id) { return id % 50 == 0 ? 4 * kFrameBytes : kFrameBytes; }

void set_counters(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["x_top_rate"] =
      benchmark::Counter(static_cast<double>(bytes) * 8 / kTopRate, benchmark::Counter::kIsRate);
}

// Fragments straight into the receiver; every third frame's fragments come
// in reverse order so that gaps are noticed and filled.
void BM_Reassembly(benchmark::State& state) {
  std::vector<std::uint8_t> source(4 * kFrameBytes, 0x5A);
  VideoReceiver rx;
  rx.reset();
  std::vector<std::uint8_t> frame;
  FrameInfo info;
  std::uint32_t id = 0;
  std::uint64_t now = 1000, bytes = 0;
  for (auto _ : state) {
    std::uint32_t size = frame_size(id);
    FragmentHeader h{id % 50 == 0, false, 0,
                     id,           0,     static_cast<std::uint16_t>(fragment_count(size)),
                     id * 3600,    size};
    for (std::uint16_t k = 0; k < h.count; ++k) {
      h.index = id % 3 == 0 ? static_cast<std::uint16_t>(h.count - 1 - k) : k;
      rx.on_fragment(h, source.data() + std::size_t{h.index} * kFragmentPayloadBytes,
                     h.payload_bytes(), now);
    }
    rx.tick(now);
    if (!rx.next_frame(&frame, &info)) state.SkipWithError("frame not delivered");
    benchmark::DoNotOptimize(frame.data());
    bytes += size;
    ++id;
    now += 1000 / kFps;
  }
  set_counters(state, bytes);
}
BENCHMARK(BM_Reassembly);

// The whole path: the sender cuts and paces at the top rate, the channel
// decodes and reassembles, the frame is taken out.
void BM_SendAndReassemble(benchmark::State& state) {
  VideoSender tx;
  VideoChannel rx;
  rx.update(1000, true, true, false);
  std::uint8_t state_body[8] = {1, 1, kFlagCapable | kFlagAllowed | kFlagSending | kFlagPresent};
  rx.on_packet(kPacketVideoControl, 0, state_body, sizeof state_body, 1000);
  std::uint8_t ask[6] = {1, 5, 0, 0, 0, 1};
  rx.on_packet(kPacketVideoControl, 1, ask, sizeof ask, 1000);
  rx.answer_share(true, 1000);
  std::uint8_t buf[1200];
  std::vector<std::uint8_t> frame;
  FrameInfo info;
  std::uint32_t id = 0, counter = 2;
  std::uint64_t now = 1000, bytes = 0;
  for (auto _ : state) {
    auto stored = std::make_shared<VideoSender::Stored>();
    stored->frame_id = id;
    stored->keyframe = id % 50 == 0;
    stored->stored_at = now;
    stored->bytes.assign(frame_size(id), static_cast<std::uint8_t>(id));
    tx.history.push_back(stored);
    std::uint32_t n = fragment_count(static_cast<std::uint32_t>(stored->bytes.size()));
    for (std::uint32_t k = 0; k < n; ++k)
      tx.queue.push_back({stored, static_cast<std::uint16_t>(k), false, now});
    tx.forget_old(now);
    std::size_t len = 0;
    while (!tx.queue.empty()) {
      if (!tx.next(now, kTopRate, buf, sizeof buf, &len)) {
        ++now;  // wait for tokens
        continue;
      }
      rx.on_packet(kPacketVideoFragment, counter++, buf, len, now);
    }
    if (!rx.next_frame(&frame, &info)) state.SkipWithError("frame not delivered");
    benchmark::DoNotOptimize(frame.data());
    bytes += frame.size();
    ++id;
  }
  set_counters(state, bytes);
}
BENCHMARK(BM_SendAndReassemble);

}  // namespace

BENCHMARK_MAIN();
