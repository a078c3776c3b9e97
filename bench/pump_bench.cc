// The frame pump over a live engine call on loopback: frames a second of
// one transfer in each pacing mode (0 on the user's call, 1 on a direct
// link during a call, 2 on a data path) beside the mode's ceiling and
// beside raw UDP datagrams of a frame's size between two loopback
// sockets; and the voice's concealed frames during a mode-0 transfer
// beside the same call without one. The channel is the same engine call in
// every mode: the mode sets only the pace. Real time, about a minute.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/chat/transfer_out.h"
#include "core/chat/transfer_pump.h"
#include "engine/call/testing/call_lab.h"
#include "engine/net/socket.h"
#include "engine_binding/call.h"

namespace {

namespace out = ostrelid::chat::transfer_out;
using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;

std::uint16_t free_port() {
  std::string error;
  qn::net::UdpSocket probe;
  probe.open(0, error);
  return probe.local_port();
}

// Two engine calls on loopback in InCall; B's texts are read as they come.
struct LivePair {
  std::shared_ptr<Call> a, b;
  std::atomic<bool> reading{true};
  std::thread reader;

  bool open() {
    auto a_id = Identity::generate();
    auto b_id = Identity::generate();
    if (!a_id || !b_id) return false;
    const std::uint16_t port = free_port();
    auto answered = Call::answer(*b_id, port);
    if (!answered) return false;
    b = std::make_shared<Call>(std::move(*answered));
    b->start();
    auto dialled = Call::dial(*a_id, "127.0.0.1", port, b_id->fingerprint());
    if (!dialled) return false;
    a = std::make_shared<Call>(std::move(*dialled));
    a->start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a->state() != CallState::InCall || b->state() != CallState::InCall) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader = std::thread([this] {
      while (reading) {
        while (b->next_text()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    return true;
  }
  ~LivePair() {
    reading = false;
    if (reader.joinable()) reader.join();
    if (a) a->hangup();
  }
};

std::vector<std::string> frames_of(std::size_t count) {
  std::vector<std::uint8_t> data(count * 640);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  out::StageMeta meta;
  meta.name = "bench.bin";
  meta.mime = "application/octet-stream";
  auto staged = out::stage("0123456789abcdef0123456789abcdef", true, data, meta);
  return staged ? staged->frames : std::vector<std::string>{};
}

// One transfer of as many frames as the mode's pace reaches in about ten
// seconds (its climb from the start included).
void PumpByMode(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const std::size_t count = mode == 0 ? 100 : mode == 1 ? 400 : 1000;
  const double ceiling = mode == 0 ? 12 : mode == 1 ? 48 : 100;
  const auto frames = frames_of(count);
  for (auto _ : state) {
    LivePair pair;
    if (!pair.open()) {
      state.SkipWithError("no call");
      return;
    }
    out::CallSession channel(pair.a);
    out::PumpConfig config;
    config.mode = [mode] { return mode; };
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        out::pump(channel, frames, 0, config, qn::net::engine_clock(), &channel.given_up());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.complete) state.SkipWithError("not complete");
    state.counters["frames_per_s"] = static_cast<double>(result.confirmed) / seconds;
    state.counters["ceiling_frames_per_s"] = ceiling;
    state.counters["payload_bytes_per_s"] = static_cast<double>(result.confirmed) * 640 / seconds;
    state.counters["frame_text_bytes"] = static_cast<double>(frames.front().size());
  }
}
BENCHMARK(PumpByMode)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

// Raw UDP: datagrams of a frame text's size sent as fast as they go for a
// second between two loopback sockets, counted where they arrive.
void RawUdpLoopback(benchmark::State& state) {
  const std::size_t size = frames_of(1).front().size();
  for (auto _ : state) {
    const int from = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof dest;
    if (from < 0 || fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&dest), &len) != 0) {
      state.SkipWithError("no sockets");
      return;
    }
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> got{0};
    std::thread receiver([&] {
      std::vector<std::uint8_t> buf(2048);
      while (sending) {
        if (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
          ++got;
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::vector<std::uint8_t> datagram(size, 0x5a);
    std::uint64_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      if (::sendto(from, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&dest), sizeof dest) > 0) {
        ++sent;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sending = false;
    receiver.join();
    ::close(from);
    ::close(fd);
    state.counters["datagrams_sent_per_s"] = static_cast<double>(sent);
    state.counters["datagrams_per_s"] = static_cast<double>(got.load());
    state.counters["bytes_per_s"] = static_cast<double>(got.load() * size);
  }
}
BENCHMARK(RawUdpLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Ten seconds of speech both ways on a call, with (1) or without (0) a
// mode-0 transfer on it all along.
void ConcealedDuringModeZero(benchmark::State& state) {
  const bool transfer = state.range(0) == 1;
  const auto frames = frames_of(400);
  for (auto _ : state) {
    LivePair pair;
    if (!pair.open()) {
      state.SkipWithError("no call");
      return;
    }
    const auto speech = qn::call::testing::speech_16k();
    std::unique_ptr<qn::call::testing::AudioSide> audio[2];
    Call* calls[2] = {pair.a.get(), pair.b.get()};
    for (int s = 0; s < 2; ++s) {
      Call* c = calls[s];
      c->set_wide_audio(true);
      audio[s] = std::make_unique<qn::call::testing::AudioSide>(
          speech,
          [c](const std::int16_t* f) {
            c->submit_capture_wide(std::span<const std::int16_t, qn::call::kWideFrameSamples>(
                f, qn::call::kWideFrameSamples));
          },
          [c](std::int16_t* f) {
            return c->fill_playback_wide(
                std::span<std::int16_t, qn::call::kWideFrameSamples>(f, qn::call::kWideFrameSamples));
          });
    }
    std::atomic<bool> stop{false};
    std::uint64_t confirmed = 0;
    {
      qn::call::testing::RealTimePump voice({audio[0].get(), audio[1].get()});
      std::thread sender;
      if (transfer) {
        sender = std::thread([&] {
          out::CallSession channel(pair.a);
          out::PumpConfig config;
          config.stopped = [&] { return stop.load(); };
          confirmed = out::pump(channel, frames, 0, config, qn::net::engine_clock(),
                                &channel.given_up())
                          .confirmed;
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(10));
      stop = true;
      if (sender.joinable()) sender.join();
    }
    state.counters["frames_confirmed"] = static_cast<double>(confirmed);
    state.counters["concealed_a"] = pair.a->counters().frames_concealed;
    state.counters["concealed_b"] = pair.b->counters().frames_concealed;
    state.counters["played_b"] = static_cast<double>(audio[1]->frames_played());
  }
}
BENCHMARK(ConcealedDuringModeZero)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
