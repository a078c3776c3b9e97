#include "desktop/media/echo.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>

namespace ostrelid::media::echo {
namespace {

constexpr int kRate = 16000;
// 300 ms of filter: a room's tail of about 150 ms behind the devices' delay.
constexpr int kFilter = 4800;
// More far-end blocks than this waiting means the near end stopped: the
// oldest go.
constexpr std::size_t kMaxQueued = 50;

}  // namespace

struct Canceller::State {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* pre = nullptr;
  std::deque<std::array<std::int16_t, kBlock>> far;
  ~State() {
    if (pre != nullptr) speex_preprocess_state_destroy(pre);
    if (echo != nullptr) speex_echo_state_destroy(echo);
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
  std::array<std::int16_t, kBlock> b{};
  std::copy_n(block.begin(), std::min(block.size(), kBlock), b.begin());
  if (state_->far.size() == kMaxQueued) state_->far.pop_front();
  state_->far.push_back(b);
}

void Canceller::capture(std::span<std::int16_t> block) {
  std::size_t n = std::min(block.size(), kBlock);
  std::array<std::int16_t, kBlock> near{}, out{};
  std::copy_n(block.begin(), n, near.begin());
  std::array<std::int16_t, kBlock> far{};
  if (!state_->far.empty()) {
    far = state_->far.front();
    state_->far.pop_front();
  }
  speex_echo_cancellation(state_->echo, near.data(), far.data(), out.data());
  speex_preprocess_run(state_->pre, out.data());
  std::copy_n(out.begin(), n, block.begin());
}

}  // namespace ostrelid::media::echo
