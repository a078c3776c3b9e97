// The measurements behind the audio choices, side by side: the two echo
// cancellers (ERLE and near-talker loss, per burst size, offline and through
// PipeWire), the two resamplers (delay, tone SNR, fold-back, CPU), and a
// session's latency and CPU. Signals: tests/fixtures/audio (make_signals.sh).
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "desktop/media/audio.h"
#include "desktop/media/echo.h"
#include "desktop/media/testing/echo_lab.h"
#include "desktop/media/testing/pipewire_lab.h"

namespace {

using ostrelid::media::echo::EchoCanceller;
using ostrelid::media::echo::kBlock;
using Clock = std::chrono::steady_clock;
using ostrelid::media::testing::db;
using ostrelid::media::testing::energy;
using ostrelid::media::testing::NoCanceller;
using Scene = ostrelid::media::testing::EchoScene;
using ostrelid::media::testing::clip;
using ostrelid::media::testing::echo_of;
using ostrelid::media::testing::feed;
// Prints tables that compare audio components; no figure makes the run fail. One scene and its
// simulated echo, made in main, feed the offline canceller figures and the session CPU runs, each
// with a new canceller from the candidate table. The resamplers get their own clicks, tones and
// sweeps instead, pushed in 10 ms chunks through one interface, and a rule on delay, fold-back,
// SNR and CPU names the winner. The PipeWire part times clicks across audio threads through shared
// atomics, then records the echo without a canceller, since that recording gives both the path's
// delay and the baseline for the runs after it.
constexpr int kRate = 16000;

// The second candidate: its stream delay is the echo path's delay.
class WebrtcCanceller final : public EchoCanceller {
 public:
  // Drift compensation is off, so no drift figure has to be set for each block. The frame gets its
  // rate, channel count and length once, here; render and capture then overwrite only its samples.
  explicit WebrtcCanceller(int delay_ms) : delay_ms_(delay_ms) {
    apm_.reset(webrtc::AudioProcessing::Create());
    apm_->echo_cancellation()->Enable(true);
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    frame_.sample_rate_hz_ = kRate;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = kBlock;
  }
  // b must hold kBlock samples: the copy runs for b's length, while the library reads the length
  // set in the constructor. The frame is shared with capture, so the two must not run at the same
  // time.
  void render(std::span<const std::int16_t> b) override {
    std::copy(b.begin(), b.end(), frame_.data_);
    apm_->AnalyzeReverseStream(&frame_);
  }
  void capture(std::span<std::int16_t> b) override {
    std::copy(b.begin(), b.end(), frame_.data_);
    // The library wants the delay set anew before each ProcessStream while echo cancellation is
    // on, so this can't move to the constructor.
    apm_->set_stream_delay_ms(delay_ms_);
    // On an error code the block stays as it came, echo included.
    if (apm_->ProcessStream(&frame_) == 0) std::copy_n(frame_.data_, kBlock, b.begin());
  }

 private:
  int delay_ms_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::AudioFrame frame_;
};

using Factory = std::function<std::unique_ptr<EchoCanceller>(int delay_ms)>;

// make is called for each run, because a canceller adapts to what it hears and a used one would
// start the next run already trained.
struct Candidate {
  const char* name;
  Factory make;
};

// The speexdsp entry ignores the delay it is handed; only the WebRTC one depends on it.
const Candidate kCancellers[] = {
    {"speexdsp", [](int) { return std::unique_ptr<EchoCanceller>(ostrelid::media::echo::Canceller::create()); }},
    {"webrtc-0.3", [](int d) { return std::unique_ptr<EchoCanceller>(new WebrtcCanceller(d)); }},
};

struct EchoFigures {
  double erle, dt_loss, alone_loss;
};

// Sends the same far signal through two new cancellers, once with the near talker in the
// microphone and once with the echo alone. Both start untrained, so what differs between their
// outputs comes from the talker.
EchoFigures measure(const Candidate& cand, const Scene& s, const std::vector<float>& echo,
                    std::size_t burst) {
  // Samples to whole milliseconds: 640 samples at 16 kHz give 640 * 1000 / 16000 = 40.
  int delay_ms = static_cast<int>(s.delay * 1000 / kRate);
  std::vector<float> mic_dt(s.total), mic_echo(s.total);
  for (std::size_t i = 0; i < s.total; ++i) {
    mic_echo[i] = echo[i];
    mic_dt[i] = echo[i] + s.near_dt[i] + s.near_alone[i];
  }
  auto a = cand.make(delay_ms);
  auto with = feed(*a, s.far, mic_dt, burst);
  auto b = cand.make(delay_ms);
  auto without = feed(*b, s.far, mic_echo, burst);
  // The near talker as it came out: the difference of the runs with and
  // without it.
  std::vector<float> near_out(s.total);
  for (std::size_t i = 0; i < s.total; ++i) near_out[i] = with[i] - without[i];
  EchoFigures f;
  // Starts at sample 32000, two seconds in, to leave out the first adaptation, and stops where the
  // double talk begins.
  f.erle = db(energy(echo, 2 * kRate, s.dt_from) / energy(without, 2 * kRate, s.dt_from));
  // Input over output, so a larger figure means more of the talker lost: half the energy coming
  // out is a ratio of 2, about 3 dB.
  f.dt_loss = db(energy(s.near_dt, s.dt_from, s.dt_to) / energy(near_out, s.dt_from, s.dt_to));
  f.alone_loss = db(energy(s.near_alone, s.alone_from, s.alone_to) /
                    energy(near_out, s.alone_from, s.alone_to));
  return f;
}

// Wall time of one feed over the scene, divided by the scene's length: 0.02 s spent on 20 s of
// audio gives 0.001, which main prints as 1000 us. Mixing the microphone signal and making the
// canceller stay outside the clock.
double cpu_per_second(const Candidate& cand, const Scene& s, const std::vector<float>& echo) {
  std::vector<float> mic(s.total);
  for (std::size_t i = 0; i < s.total; ++i) mic[i] = echo[i] + s.near_dt[i];
  auto c = cand.make(40);
  auto t0 = Clock::now();
  feed(*c, s.far, mic, 1);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return secs / (double(s.total) / kRate);
}

// ---- resamplers ----

struct Resampler {
  virtual ~Resampler() = default;
  // Appends what n input samples yield to out and keeps its state for the next call, so a chunk
  // may give fewer samples than the ratio suggests.
  virtual void push(const float* in, std::size_t n, std::vector<float>& out) = 0;
};

struct SpeexR final : Resampler {
  // A raw handle that the destructor frees, as in SoxR below. A copy of the object would free it
  // twice, so the candidates hand it out in a unique_ptr.
  SpeexResamplerState* st;
  std::size_t ratio_room;
  SpeexR(unsigned from, unsigned to, int q) {
    int err = 0;
    st = speex_resampler_init(1, from, to, q, &err);
    // Whole-number bound on the output per input sample: 16000 to 48000 gives 3 + 2 = 5, and 48000
    // to 16000 gives 0 + 2 = 2, where the division alone would leave no room.
    ratio_room = to / from + 2;
  }
  ~SpeexR() override { speex_resampler_destroy(st); }
  void push(const float* in, std::size_t n, std::vector<float>& out) override {
    std::size_t base = out.size();
    out.resize(base + n * ratio_room + 64);
    // Both counts go in as limits and come back as samples taken and written; ol then cuts off the
    // unused room. A 160-sample chunk from 16000 to 48000 gets 160 * 5 + 64 = 864 places for about
    // 480 samples.
    spx_uint32_t il = n, ol = out.size() - base;
    speex_resampler_process_float(st, 0, in, &il, out.data() + base, &ol);
    out.resize(base + ol);
  }
};

struct SoxR final : Resampler {
  soxr_t s;
  std::size_t ratio_room;
  SoxR(unsigned from, unsigned to, unsigned long recipe) {
    soxr_error_t err;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    s = soxr_create(from, to, 1, &err, &io, &q, nullptr);
    ratio_room = to / from + 2;
  }
  ~SoxR() override { soxr_delete(s); }
  void push(const float* in, std::size_t n, std::vector<float>& out) override {
    std::size_t base = out.size();
    out.resize(base + n * ratio_room + 256);
    std::size_t idone = 0, odone = 0;
    // soxr learns of a stream's end from a null input, which is not sent here, so its last samples
    // stay inside. delay_ms counts them as held back.
    soxr_process(s, in, n, &idone, out.data() + base, out.size() - base, &odone);
    out.resize(base + odone);
  }
};

struct RCandidate {
  std::string name;
  std::function<std::unique_ptr<Resampler>(unsigned, unsigned)> make;
};

// Feeds 480 samples at a time at 48000, or 441 at 44100. A last partial chunk is dropped and
// nothing is flushed, so the output may end short of the input's length; the callers allow for
// that.
std::vector<float> convert(Resampler& r, const std::vector<float>& in, unsigned from) {
  std::vector<float> out;
  std::size_t chunk = from / 100;
  for (std::size_t at = 0; at + chunk <= in.size(); at += chunk) r.push(in.data() + at, chunk, out);
  return out;
}

// Milliseconds a click is late coming out: its place in the output against
// its place in the input, plus what the resampler still holds back of the
// input fed so far.
double delay_ms(const RCandidate& c, unsigned from, unsigned to) {
  std::vector<float> in(from / 2, 0);
  // The click sits at 100 ms in half a second of silence: sample 4800 of 24000 at 48000.
  in[from / 10] = 1;
  auto r = c.make(from, to);
  auto out = convert(*r, in, from);
  std::size_t peak = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
  std::size_t fed = in.size() / (from / 100) * (from / 100);
  // Lateness shows in two ways, and both have to count. A resampler that passes its delay on shows
  // a late peak; one that lines its output up with the input shows the click in place but has
  // given out fewer samples. With 24000 samples in at 48000 and 7960 out at 16000, held is 0.5 -
  // 0.4975 s, or 2.5 ms.
  double held = double(fed) / from - double(out.size()) / to;
  return 1000.0 * (double(peak) / to - double(from / 10) / from + held);
}

// The 1 kHz tone after from -> 16 kHz -> from, against its best-fitting sine.
double tone_snr(const RCandidate& c, unsigned from) {
  std::vector<float> in(from * 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(2 * M_PI * 1000 * i / from);
  auto down = c.make(from, 16000);
  auto mid = convert(*down, in, from);
  auto up = c.make(16000, from);
  auto out = convert(*up, mid, 16000);
  // Fits over the second from 0.5 s to 1.5 s, samples 24000 to 72000 at 48000, away from the
  // start-up. That is 1000 whole periods, so the sine and cosine sums don't leak into each other.
  std::size_t a = from / 2, b = std::min<std::size_t>(out.size(), from * 3 / 2);
  double re = 0, im = 0;
  for (std::size_t i = a; i < b; ++i) {
    re += out[i] * std::cos(2 * M_PI * 1000 * i / from);
    im += out[i] * std::sin(2 * M_PI * 1000 * i / from);
  }
  // Over N samples each sum comes to amplitude * N / 2, hence the factor 2 / N. Amplitude and
  // phase are both fitted, so a delay or a plain change of level doesn't count as noise.
  re *= 2.0 / (b - a);
  im *= 2.0 / (b - a);
  double sig = 0, err = 0;
  for (std::size_t i = a; i < b; ++i) {
    double fit = re * std::cos(2 * M_PI * 1000 * i / from) + im * std::sin(2 * M_PI * 1000 * i / from);
    sig += fit * fit;
    err += (out[i] - fit) * (out[i] - fit);
  }
  // The floor keeps a perfect fit from dividing by zero.
  return db(sig / std::max(err, 1e-20));
}

// Output energy over input energy of a 6 to 12 kHz sweep taken to 16 kHz:
// everything above 8 kHz that comes out is folded back.
double fold_back(const RCandidate& c, unsigned from) {
  std::vector<float> in(from * 2);
  double phase = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    double f = 6000 + 6000.0 * i / in.size();
    // The phase is summed step by step because the frequency moves. Taking sin(2 * pi * f * t)
    // with this f would sweep twice as fast and end at 18 kHz instead of 12.
    phase += 2 * M_PI * f / from;
    in[i] = 0.5f * std::sin(phase);
  }
  auto r = c.make(from, 16000);
  auto out = convert(*r, in, from);
  // Above 8 kHz only: the second half of the sweep.
  std::size_t half_in = in.size() / 3, half_out = out.size() / 3;
  // A third of the way in, the sweep is at 6000 + 6000 / 3 = 8000 Hz, so the last two thirds are
  // the part above the 16 kHz output's limit.
  double ein = energy(in, half_in, in.size()) / (in.size() - half_in);
  // Mean energy per sample on both sides, as the output has only a third as many samples when
  // coming from 48000. The 1 covers an empty output.
  double eout = energy(out, half_out, out.size()) / std::max<std::size_t>(out.size() - half_out, 1);
  return db(eout / ein);
}

// Seconds of work per second of audio, averaged over ten seconds of input; the sine is made before
// the clock starts.
double resample_cpu(const RCandidate& c, unsigned from) {
  std::vector<float> in(from * 10);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01 * i);
  auto r = c.make(from, 16000);
  auto t0 = Clock::now();
  convert(*r, in, from);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return secs / 10;
}

// Measures each setting, keeps one per library and then picks between the two. Pick points into
// cands, so cands must not grow once the measuring loop has begun.
void resamplers() {
  std::vector<RCandidate> cands;
  for (int q : {3, 4, 5, 6, 7, 8, 10})
    cands.push_back({"speexdsp q" + std::to_string(q),
                     [q](unsigned f, unsigned t) { return std::unique_ptr<Resampler>(new SpeexR(f, t, q)); }});
  struct {
    const char* name;
    unsigned long recipe;
  } recipes[] = {{"soxr QQ", SOXR_QQ}, {"soxr LQ", SOXR_LQ}, {"soxr MQ", SOXR_MQ}, {"soxr HQ", SOXR_HQ}};
  for (auto s : recipes) {
    // Copied so that the lambda holds the value itself: s is gone after this turn of the loop,
    // while the factory is called later.
    unsigned long r = s.recipe;
    cands.push_back({s.name, [r](unsigned f, unsigned t) { return std::unique_ptr<Resampler>(new SoxR(f, t, r)); }});
  }
  std::printf("\n== Resamplers (10 ms chunks; delay per conversion; cap 5 ms, SNR >= 60 dB,\n   fold-back <= -40 dB)\n");
  std::printf("%-14s %8s %8s %8s %8s %9s %9s %9s %9s %10s\n", "", "48>16ms", "16>48ms",
              "44>16ms", "16>44ms", "SNR48 dB", "SNR44 dB", "fold48dB", "fold44dB", "CPU us/s");
  // Per library its best setting within the cap (the candidates run from low
  // to high quality), then the rule between the two.
  struct Pick {
    const RCandidate* c = nullptr;
    double snr = 0, cpu = 0;
  } speex, sox;
  for (const auto& c : cands) {
    double d[4] = {delay_ms(c, 48000, 16000), delay_ms(c, 16000, 48000),
                   delay_ms(c, 44100, 16000), delay_ms(c, 16000, 44100)};
    double snr48 = tone_snr(c, 48000), snr44 = tone_snr(c, 44100);
    // Mean of the two input rates, in microseconds per second of audio.
    double cpu = 1e6 * (resample_cpu(c, 48000) + resample_cpu(c, 44100)) / 2;
    double fold48 = fold_back(c, 48000), fold44 = fold_back(c, 44100);
    std::printf("%-14s %8.2f %8.2f %8.2f %8.2f %9.1f %9.1f %9.1f %9.1f %10.1f\n", c.name.c_str(),
                d[0], d[1], d[2], d[3], snr48, snr44, fold48, fold44, cpu);
    // A setting that folds the band above 8 kHz back unfiltered is no
    // resampler for a microphone, whatever its tone SNR.
    if (*std::max_element(d, d + 4) <= 5.0 && std::max(fold48, fold44) <= -40) {
      // The start of the name decides the library, so a new soxr entry must keep that prefix or it
      // would count as speexdsp.
      Pick& p = c.name.rfind("soxr", 0) == 0 ? sox : speex;
      // Overwrites an earlier pick: the last setting to pass wins, not the one with the highest
      // SNR, which is why the lists must stay in order of quality. The weaker of the two SNRs is
      // kept.
      p = {&c, std::min(snr48, snr44), cpu};
    }
  }
  const RCandidate* best = nullptr;
  for (const Pick* p : {&speex, &sox}) {
    if (p->c != nullptr) std::printf("best within the cap: %s\n", p->c->name.c_str());
  }
  // The SNR limit is tested on each library's pick alone, so a library whose pick reaches 59 dB is
  // out.
  bool s_ok = speex.c && speex.snr >= 60, x_ok = sox.c && sox.snr >= 60;
  // With both in, the one using less CPU wins, and a tie goes to speexdsp.
  if (s_ok && x_ok) best = speex.cpu <= sox.cpu ? speex.c : sox.c;
  else if (s_ok) best = speex.c;
  else if (x_ok) best = sox.c;
  std::printf("chosen by the rule: %s\n", best ? best->name.c_str() : "none");
}

// ---- through PipeWire ----

void pipewire_echo(const Scene& s) {
  std::printf("\n== Echo through PipeWire (session on null sinks, room response in the loop)\n");
  auto run = [](const Scene& s, std::function<std::unique_ptr<EchoCanceller>()> make, bool* ok) {
    auto r = ostrelid::media::testing::echo_through_pipewire(s, std::move(make));
    *ok = r.error.empty();
    if (!*ok) std::printf("%s\n", r.error.c_str());
    return r.captured;
  };
  bool ok = false;
  auto none = run(s, [] { return std::unique_ptr<EchoCanceller>(new NoCanceller); }, &ok);
  if (!ok) return;
  // The echo path's delay: where the far talker best matches what came back.
  std::size_t best_lag = 0;
  double best = 0;
  // Tries lags below 0.6 s, 9600 samples, in steps of 8, half a millisecond. The sum starts at
  // sample 32000, so i - lag can't fall below zero, and it takes every second sample to halve the
  // work.
  for (std::size_t lag = 0; lag < kRate * 6 / 10; lag += 8) {
    double acc = 0;
    for (std::size_t i = 2 * kRate; i < s.dt_from; i += 2) acc += double(none[i]) * s.far[i - lag];
    // Size counts and sign doesn't, so an echo that comes back inverted is found too.
    if (std::fabs(acc) > best) {
      best = std::fabs(acc);
      best_lag = lag;
    }
  }
  // Cut to whole milliseconds: a lag of 1320 samples is 82.5 ms and gives 82.
  int path_ms = static_cast<int>(best_lag * 1000 / kRate);
  std::printf("echo path (far talker out to its echo in, room's direct path 2 ms): %d ms\n", path_ms);
  std::printf("%-12s %9s %14s %15s\n", "", "ERLE dB", "near alone dB", "double talk dB");
  for (const auto& c : kCancellers) {
    // Unlike measure, which feeds both cancellers the same samples, this is a new pass through
    // PipeWire for each, so part of a small difference between rows can come from the run itself.
    auto with = run(s, [&] { return c.make(path_ms); }, &ok);
    if (!ok) return;
    double erle = db(energy(none, 2 * kRate, s.dt_from) / energy(with, 2 * kRate, s.dt_from));
    // Begins 4000 samples, a quarter second, after the talker does, to leave the onset out.
    double alone = db(energy(none, s.alone_from + kRate / 4, s.alone_to) /
                      energy(with, s.alone_from + kRate / 4, s.alone_to));
    double dt = db(energy(none, s.dt_from + kRate / 4, s.dt_to) / energy(with, s.dt_from + kRate / 4, s.dt_to));
    std::printf("%-12s %9.1f %14.1f %15.1f\n", c.name, erle, alone, dt);
  }
  std::printf("(near alone: captured level without / with the canceller; double talk: the same\n"
              " over echo plus near talker, so it includes the echo removed)\n");
}

// The work of one running session per second of audio (48 kHz stereo both
// ways: downmix, resampling, canceller, framing), without the devices.
void session_cpu(const Scene& s, const std::vector<float>& echo) {
  using namespace ostrelid::media;
  for (const auto& c : kCancellers) {
    auto p = audio::pair(48000, 2, 48000, 2, c.make(40));
    // 10 ms of interleaved stereo: 480 frames of two samples.
    std::vector<float> in(960), out(960);
    std::size_t at = 0;
    // Hands out the far talker and begins the scene again at its end, so the ten seconds don't
    // depend on the scene's length.
    audio::PlaybackSource src = [&](std::span<std::int16_t> f) {
      for (auto& v : f) v = clip(s.far[at++ % s.total]);
    };
    audio::CaptureSink sink = [](std::span<const std::int16_t>) {};
    const int chunks = 1000;  // 10 s
    auto t0 = Clock::now();
    for (int k = 0; k < chunks; ++k) {
      // Playback goes first in each round, since a canceller needs the far signal before the echo
      // of it.
      p->playback.fill(out, src);
      // Brings the 16 kHz echo to 48 kHz by holding each sample for three frames, so round k
      // covers samples k * 160 to k * 160 + 159. This runs inside the clock and is part of the
      // figure.
      for (std::size_t i = 0; i < 480; ++i) in[2 * i] = in[2 * i + 1] = (echo[(k * 160 + i / 3) % s.total]) / 32767.0f;
      p->capture.process(in, sink);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("session with %-11s CPU per second of audio: %.1f us\n", c.name, 1e6 * secs / 10);
  }
}

// A session's latency through PipeWire: a click written into the
// microphone's sink until its frame reaches the capture sink, and a click
// frame handed out by the source until it shows on the speaker's monitor.
// Both include the lab's own stream buffer (40 ms).
void pipewire_latency() {
  using namespace ostrelid::media;
  // Declared first, so it is destroyed last, after the streams that run on it.
  testing::PipewireLab lab;
  if (!lab.ok()) return;
  // Shared with the audio callbacks. Zero means not yet: a detector ignores sound until its click
  // is sent, then keeps the first time it hears it. They stand before the streams and so outlive
  // the callbacks that refer to them.
  std::atomic<std::int64_t> in_sent{0}, in_got{0}, out_sent{0}, out_got{0};
  auto now = [] { return static_cast<std::int64_t>(Clock::now().time_since_epoch().count()); };
  std::atomic<bool> send_in{false}, send_out{false};
  std::string error;
  auto play = testing::LabStream::play(
      "lab_mic",
      [&](std::span<std::int16_t> o) {
        // The exchange clears the request as it reads it, so one request turns one block into a
        // click.
        if (send_in.exchange(false)) {
          for (std::size_t i = 0; i < o.size(); ++i) o[i] = (i / 12) % 2 ? 16000 : -16000;
          in_sent = now();
        }
      },
      &error);
  auto rec = testing::LabStream::record(
      "lab_spk_monitor",
      [&](std::span<const std::int16_t> x) {
        if (out_sent.load() == 0 || out_got.load() != 0) return;
        // The threshold is a quarter of the click's 16000, so a click that lost some level on the
        // way is still found, while quiet noise is passed over.
        for (auto v : x)
          if (std::abs(v) > 4000) {
            out_got = now();
            return;
          }
      },
      &error, 2);
  auto session = audio::AudioSession::start(
      [&](std::span<const std::int16_t> f) {
        if (in_sent.load() == 0 || in_got.load() != 0) return;
        for (auto v : f)
          if (std::abs(v) > 4000) {
            in_got = now();
            return;
          }
      },
      [&](std::span<std::int16_t> f) {
        if (send_out.exchange(false)) {
          for (std::size_t i = 0; i < f.size(); ++i) f[i] = (i / 4) % 2 ? 16000 : -16000;
          out_sent = now();
        }
      });
  if (!session || !play || !rec) return;
  // Lets the streams and the session settle before the first click.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> ins, outs;
  for (int k = 0; k < 7; ++k) {
    // The sent times are cleared before the got times, which shuts the detectors so that the tail
    // of the last click isn't stamped anew. The requests come last, or a stamp made by a quick
    // callback would be wiped.
    in_sent = 0;
    in_got = 0;
    out_sent = 0;
    out_got = 0;
    send_in = true;
    send_out = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A click not heard within the half second is left out, which is why the count is printed. The
    // clock counts nanoseconds, so 1e6 gives milliseconds.
    if (in_got && in_sent) ins.push_back(double(in_got - in_sent) / 1e6);
    if (out_got && out_sent) outs.push_back(double(out_got - out_sent) / 1e6);
  }
  // With an even number of clicks this is the upper of the middle two, the fourth of six. -1 says
  // that none was heard.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("\n== Session latency through PipeWire (median of 7; lab buffer 40 ms included)\n");
  std::printf("click into the microphone -> its frame in the capture sink: %.1f ms (%zu clicks)\n",
              median(ins), ins.size());
  std::printf("playback frame from the source -> on the speaker's monitor: %.1f ms (%zu clicks)\n",
              median(outs), outs.size());
}
}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at.
  bool with_pipewire = !(argc > 1 && std::string(argv[1]) == "--offline");
  Scene s = ostrelid::media::testing::echo_scene(OSTRELID_FIXTURES);
  // One echo serves all the offline canceller runs, so their rows differ by canceller and burst
  // alone.
  auto echo = echo_of(s);
  std::printf("== Echo cancellers, offline (room tail 150 ms, device delay 40 ms; ERLE over far\n"
              "   talk after 2 s; near-talker loss from the runs with and without the talker)\n");
  std::printf("%-12s %6s %9s %16s %14s\n", "", "burst", "ERLE dB", "double talk loss", "alone loss dB");
  for (const auto& c : kCancellers)
    for (std::size_t burst : {1, 4, 10}) {
      auto f = measure(c, s, echo, burst);
      std::printf("%-12s %6zu %9.1f %16.1f %14.1f\n", c.name, burst, f.erle, f.dt_loss, f.alone_loss);
    }
  for (const auto& c : kCancellers)
    std::printf("%-12s CPU per second of audio: %.1f us\n", c.name, 1e6 * cpu_per_second(c, s, echo));
  session_cpu(s, echo);
  resamplers();
  // Comes last, so the offline tables are out even where the PipeWire lab can't start.
  if (with_pipewire) {
    pipewire_latency();
    pipewire_echo(s);
  }
  return 0;
}
