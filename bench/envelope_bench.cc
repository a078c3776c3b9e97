// Chat envelope writing and reading, in bytes of envelope text per second:
// a full text piece, a file frame (the bulk of every transfer), a file
// announcement and a receipt of many ids. Nothing else does this job in
// the process, so there is no peer to compare against.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/chat/envelope.h"

namespace {

namespace env = ostrelid::chat::envelope;
using env::ChatEnvelope;

ChatEnvelope sample(int which) {
  switch (which) {
    case 0: {
      std::string body;
      while (body.size() < env::kPieceBytes) body += "a few words of a message; ";
      body.resize(env::kPieceBytes);
      return env::Txt{"5f0c2a9e7d31b846", env::TimerStamp{86400, 3}, false, body};
    }
    case 1: {
      std::vector<std::uint8_t> data(640);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
      return env::File{"5f0c2a9e7d31b846", 12345, 40000, true, data};
    }
    case 2: {
      env::Key32 key{};
      key.fill(0x5a);
      return env::Fmeta{"5f0c2a9e7d31b846", 25600000, "holiday report.pdf", "application/pdf",
                        key, env::TimerStamp{3600, 1}, true, false, false, key};
    }
    default: {
      env::Dlv dlv;
      for (int i = 0; i < 256; ++i) dlv.ids.push_back(env::new_id());
      return dlv;
    }
  }
}

const char* const kNames[] = {"txt864", "file640", "fmeta", "dlv256"};

void BM_Encode(benchmark::State& state) {
  const ChatEnvelope e = sample(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = e.encode();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Decode(benchmark::State& state) {
  const std::string text = sample(static_cast<int>(state.range(0))).encode();
  for (auto _ : state) {
    auto e = ChatEnvelope::decode(text);
    if (!e) std::abort();
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}

BENCHMARK(BM_Encode)->DenseRange(0, 3);
BENCHMARK(BM_Decode)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
