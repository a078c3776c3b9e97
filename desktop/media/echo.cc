#include "desktop/media/echo.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrelid::media::echo {
namespace {

constexpr int kRate = 16000;
// 200 ms of filter: a room's tail of about 150 ms and the lead below, once
// the far end is lined up with its echo. A longer filter converged too
// slowly through a sound server (300 ms: 16 dB after 2 s against 24-27).
constexpr int kFilter = 3200;
// Far-end blocks kept for lining up: the longest echo path we look for
// (kMaxLag) and more.
constexpr std::int64_t kHistory = 128;
constexpr std::int64_t kMaxLag = 60;
// The filter is given each far block this many blocks before its echo comes,
// so a path a little shorter than measured still falls inside it.
constexpr std::int64_t kLead = 2;
// An echo starting later than this after its far block leaves too little of
// the filter for the room (kFilter less its tail).
constexpr std::int64_t kFarthest = 5;
// The path is measured on the last kWindow blocks, every kEvery blocks,
// once kMinWindow have come since the streams were lined up.
constexpr std::int64_t kWindow = 150;
constexpr std::int64_t kMinWindow = 50;
constexpr std::int64_t kEvery = 25;
constexpr std::int64_t kEnvelope = 256;  // > kWindow + kMaxLag
// A measurement counts when the envelopes agree at least this well.
constexpr double kMinCorrelation = 0.4;

using Block = std::array<std::int16_t, kBlock>;

float level(std::span<const std::int16_t> b) {
  double e = 0;
  for (auto v : b) e += double(v) * v;
  return static_cast<float>(std::sqrt(e / static_cast<double>(std::max<std::size_t>(b.size(), 1))));
}

}  // namespace

// Far blocks are numbered as they come; so are near blocks, on the same
// count, starting from the far block newest when the first near one came.
// The echo in near block i comes from far block i - lag; the filter is given
// far block i - lag + kLead with it. The lag is found by matching the two
// streams' levels, so bursts, start-up and the devices' buffers, which move
// the far end against the near one, do not leave the filter outside its echo.
struct Canceller::State {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* pre = nullptr;
  std::vector<Block> far = std::vector<Block>(kHistory);
  std::array<float, kEnvelope> far_level{}, near_level{};
  std::int64_t written = 0;  // far blocks so far
  std::int64_t near = -1;    // number of the last near block
  std::int64_t seated = 0;   // near blocks since the count was lined up
  bool started = false;
  // Before any measurement: a few blocks behind the newest far block, for
  // the far end's bursts.
  std::int64_t lag = kLead + 4;
  std::int64_t short_by = 0;  // most far blocks lacking since the last measurement
  bool measured = false;
  std::int64_t candidate = -1;

  ~State() {
    if (pre != nullptr) speex_preprocess_state_destroy(pre);
    if (echo != nullptr) speex_echo_state_destroy(echo);
  }

  void seat() {
    // A near block before any far one starts the count at 0.
    near = std::max<std::int64_t>(written - 1, 0);
    seated = 1;
    candidate = -1;
  }

  // The lag whose far levels best follow the near ones, or -1.
  std::int64_t measure() const {
    double best = kMinCorrelation;
    std::int64_t at = -1;
    const std::int64_t oldest = std::max<std::int64_t>(0, written - kEnvelope);
    for (std::int64_t lag_try = 0; lag_try <= kMaxLag; ++lag_try) {
      if (near - lag_try > written - 1) continue;
      const std::int64_t first = std::max({near - std::min(seated, kWindow) + 1,
                                           oldest + lag_try});
      const std::int64_t n = near - first + 1;
      if (n < kMinWindow) continue;
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (std::int64_t i = first; i <= near; ++i) {
        double x = far_level[static_cast<std::size_t>((i - lag_try) % kEnvelope)];
        double y = near_level[static_cast<std::size_t>(i % kEnvelope)];
        sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
      }
      double vx = sxx - sx * sx / double(n), vy = syy - sy * sy / double(n);
      // A silent far end says nothing about the path.
      if (vx <= double(n) || vy <= 0) continue;
      double r = (sxy - sx * sy / double(n)) / std::sqrt(vx * vy);
      if (r > best) best = r, at = lag_try;
    }
    return at;
  }

  void follow() {
    std::int64_t found = measure();
    if (found < 0) return;
    // Where the filter finds the echo now, in blocks after the far block it
    // was given. Inside its reach nothing moves: moving costs it what it
    // has learnt.
    const std::int64_t at = found - lag + kLead;
    const std::int64_t lacking = std::exchange(short_by, 0);
    if (at >= kLead - 1 && at <= kFarthest && lacking == 0) {
      measured = true;
      candidate = -1;
      return;
    }
    // The first measurement moves the far end at once; a later one only when
    // it is found twice running.
    if (!measured || (candidate >= 0 && std::abs(found - candidate) <= 1)) {
      // A far end that comes later than its echo (it came in a burst just
      // before) is waited for.
      lag = std::max(found, lacking > 0 ? lag + lacking : found);
      measured = true;
      candidate = -1;
    } else {
      candidate = found;
    }
  }
};

std::unique_ptr<Canceller> Canceller::create() {
  auto s = std::make_unique<State>();
  s->echo = speex_echo_state_init(kBlock, kFilter);
  if (s->echo == nullptr) return nullptr;
  int rate = kRate;
  speex_echo_ctl(s->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  s->pre = speex_preprocess_state_init(kBlock, kRate);
  if (s->pre == nullptr) return nullptr;
  // The residual echo suppressor works only with the noise suppressor on;
  // that one is held to 1 dB so steady near sounds pass. No gain control.
  int on = 1, off = 0, noise_db = -1;
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise_db);
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, s->echo);
  return std::unique_ptr<Canceller>(new Canceller(std::move(s)));
}

Canceller::Canceller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Canceller::~Canceller() = default;

void Canceller::render(std::span<const std::int16_t> block) {
  State& s = *state_;
  Block& b = s.far[static_cast<std::size_t>(s.written % kHistory)];
  b.fill(0);
  std::copy_n(block.begin(), std::min(block.size(), kBlock), b.begin());
  s.far_level[static_cast<std::size_t>(s.written % kEnvelope)] = level(b);
  ++s.written;
}

void Canceller::capture(std::span<std::int16_t> block) {
  State& s = *state_;
  std::size_t n = std::min(block.size(), kBlock);
  Block near{}, out{}, far{};
  std::copy_n(block.begin(), n, near.begin());
  ++s.near;
  ++s.seated;
  // The first near block, or the near end fell so far behind that the far
  // blocks it needs are gone (it stalled): line the counts up (again).
  if (!s.started || s.written - s.near > kHistory - kMaxLag) {
    s.started = true;
    s.seat();
  }
  s.near_level[static_cast<std::size_t>(s.near % kEnvelope)] = level(near);
  if (s.seated >= kMinWindow && s.seated % kEvery == 0) s.follow();
  std::int64_t want = s.near - s.lag + kLead;
  if (want >= s.written) s.short_by = std::max(s.short_by, want - s.written + 1);
  if (want >= 0 && want < s.written && want >= s.written - kHistory)
    far = s.far[static_cast<std::size_t>(want % kHistory)];
  speex_echo_cancellation(s.echo, near.data(), far.data(), out.data());
  speex_preprocess_run(s.pre, out.data());
  std::copy_n(out.begin(), n, block.begin());
}

}  // namespace ostrelid::media::echo
