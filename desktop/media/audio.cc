/*
 * Carries sound between the devices and a caller's sink and source, removing echo on the way. The
 * microphone's callback pushes float chunks into a ring; a capture thread mixes them to mono,
 * resamples, cancels echo and hands whole frames to the sink. The speaker's callback pulls frames
 * from the source, copies each into a second ring as echo reference, then resamples and spreads it
 * over the channels. A session adds a thread that opens, holds and closes the streams. A shared
 * stop flag ends both threads, and the streams close before the capture thread is joined.
 */
#include "desktop/media/audio.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <semaphore>
#include <system_error>

#include "desktop/media/devices.h"

namespace ostrelid::media::audio {
namespace {

// The resampler's quality: the best that adds at most 5 ms per conversion
// (bench/audio_bench.cc measures it).
constexpr int kResampleQuality = 7;

// Input ring slots: the count of samples in the first two i16, then up to
// kInputMax f32 samples as their bit patterns. The ring never waits; past
// its lag the oldest chunks give way.
constexpr std::size_t kInputMax = 960;
using InputRing = qn::call::FrameRing<4 + 2 * kInputMax>;

// Shared by the microphone's callback, which writes and releases, and the capture thread, which
// reads and waits. Both hold it by shared_ptr, so it lasts until the later of them is gone.
struct Input {
  InputRing ring;
  std::counting_semaphore<> wake{0};
  std::size_t chunk = 0;  // samples per slot, whole device frames
};

// count may be at most kInputMax, or the copy runs past the slot. Each float takes two i16, so 480
// samples fill indexes 4 to 963 and the rest stays zero.
void push_chunk(Input& in, const float* samples, std::size_t count) {
  std::int16_t slot[InputRing::kSamples] = {};
  auto n = static_cast<std::uint32_t>(count);
  std::memcpy(slot, &n, sizeof n);
  std::memcpy(slot + 4, samples, count * sizeof(float));
  in.ring.write(slot);
}

void write_error(const std::string& error) {
  std::string line = "audio device: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string spawn_failure() { return "failed to spawn thread"; }

std::vector<device::DevicePtr> capable(const device::Result<std::vector<device::DevicePtr>>& all,
                                       bool input) {
  std::vector<device::DevicePtr> out;
  if (!all) return out;
  for (const auto& d : *all)
    if (input ? d->supports_input() : d->supports_output()) out.push_back(d);
  return out;
}

// Unnamed devices are left out, since named could not find them. Only neighbours are compared, so
// a, a, b, a gives a, b, a.
std::vector<std::string> names(device::Host& host, bool input) {
  std::vector<std::string> out;
  for (const auto& d : capable(host.devices(), input)) {
    auto name = d->name();
    if (!name) continue;
    if (!out.empty() && out.back() == *name) continue;
    out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace

// Uses the same factor of 32767 that the conversions to float divide by. 0.5 gives 16383.5,
// rounded away from zero to 16384; 1.5 stops at 32767 instead of wrapping.
std::int16_t to_i16(float x) {
  float v = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

Result<Resample> Resample::create(std::uint32_t from, std::uint32_t to) {
  Resample r;
  // Equal rates leave resampler_ null, which push takes to mean a plain copy.
  if (from == to) return r;
  int err = 0;
  r.resampler_ = speex_resampler_init(1, from, to, kResampleQuality, &err);
  if (r.resampler_ == nullptr) return qn::fail(std::string(speex_resampler_strerror(err)));
  // A step is 10 ms of input, such as 441 samples at 44100 Hz. It is at least 1 because a step of
  // 0 would keep push looping forever.
  r.chunk_ = std::max<std::size_t>(from / 100, 1);
  return r;
}

// The source is left with a null resampler, so the state is destroyed only once.
Resample::Resample(Resample&& o) noexcept
    : pending_(std::move(o.pending_)), resampler_(std::exchange(o.resampler_, nullptr)),
      chunk_(o.chunk_) {}

Resample& Resample::operator=(Resample&& o) noexcept {
  if (this != &o) {
    if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
    pending_ = std::move(o.pending_);
    resampler_ = std::exchange(o.resampler_, nullptr);
    chunk_ = o.chunk_;
  }
  return *this;
}

Resample::~Resample() {
  if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
}

// Appends to out and converts only whole chunks; the remainder waits in pending_ for the next
// call. A short input may therefore add nothing yet.
void Resample::push(std::span<const float> input, std::vector<float>& out) {
  if (resampler_ == nullptr) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  pending_.insert(pending_.end(), input.begin(), input.end());
  spx_uint32_t in_rate = 0, out_rate = 0;
  speex_resampler_get_rate(resampler_, &in_rate, &out_rate);
  std::size_t offset = 0;
  while (pending_.size() - offset >= chunk_) {
    // The converted length plus 64 spare: a chunk of 441 from 44100 to 48000 Hz gets 480 + 64 =
    // 544. The resize after the call cuts this to what was written, or to nothing on an error, and
    // the chunk counts as used either way.
    std::size_t room = chunk_ * out_rate / in_rate + 64;
    std::size_t base = out.size();
    out.resize(base + room);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(chunk_);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(room);
    int err = speex_resampler_process_float(resampler_, 0, pending_.data() + offset, &in_len,
                                            out.data() + base, &out_len);
    out.resize(err == RESAMPLER_ERR_SUCCESS ? base + out_len : base);
    offset += chunk_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

Capture::Capture(Resample resampler, std::unique_ptr<echo::EchoCanceller> canceller,
                 std::shared_ptr<FarRing> far, std::size_t channels)
    : resampler_(std::move(resampler)), canceller_(std::move(canceller)), far_(std::move(far)),
      channels_(std::max<std::size_t>(channels, 1)) {
  frame_.reserve(kFrame);
}

// Shows the canceller one block of speaker sound, or answers false when none is waiting. A far
// frame is used as two blocks: far_left_ of 2 gives offset 0, and 1 gives kBlock. far_frame_ keeps
// the second half between calls.
bool Capture::take_far_block() {
  if (far_left_ == 0) {
    if (!far_->read(far_frame_.data())) return false;
    far_left_ = 2;
  }
  std::size_t at = (2 - far_left_) * echo::kBlock;
  canceller_->render(std::span<const std::int16_t>(far_frame_.data() + at, echo::kBlock));
  --far_left_;
  return true;
}

void Capture::process(std::span<const float> samples, const CaptureSink& sink) {
  mono_.clear();
  // Averages each device frame into one sample, so stereo 0.2 and 0.6 become 0.4. An incomplete
  // last group is divided by the samples it really has.
  for (std::size_t i = 0; i < samples.size(); i += channels_) {
    std::size_t n = std::min(channels_, samples.size() - i);
    float sum = 0;
    for (std::size_t c = 0; c < n; ++c) sum += samples[i + c];
    mono_.push_back(sum / static_cast<float>(n));
  }
  resampled_.clear();
  resampler_.push(mono_, resampled_);
  for (float s : resampled_) pending_.push_back(to_i16(s));
  for (;;) {
    // All waiting reference blocks go in before each microphone block, because the canceller can
    // only remove sound it has already been shown. When the ring is empty, capture goes on without
    // new reference.
    if (take_far_block()) continue;
    if (pending_.size() < echo::kBlock) break;
    std::array<std::int16_t, echo::kBlock> block;
    std::copy_n(pending_.begin(), echo::kBlock, block.begin());
    pending_.erase(pending_.begin(), pending_.begin() + echo::kBlock);
    canceller_->capture(block);
    frame_.insert(frame_.end(), block.begin(), block.end());
    // Blocks are added whole, so kFrame must stay a multiple of kBlock; otherwise this equality
    // would not be met and frame_ would keep growing.
    if (frame_.size() == kFrame) {
      sink(frame_);
      frame_.clear();
    }
  }
}

Playback::Playback(Resample resampler, std::shared_ptr<FarRing> far, std::size_t channels)
    : resampler_(std::move(resampler)), far_(std::move(far)),
      channels_(std::max<std::size_t>(channels, 1)) {}

// Counts in device frames: 960 stereo samples need 480 queue entries. It pulls from the source
// until queue_ covers them and keeps the surplus, so one call may ask the source several times or
// not at all.
void Playback::fill(std::span<float> out, const PlaybackSource& source) {
  std::size_t frames = out.size() / channels_;
  while (queue_.size() < frames) {
    // Zeroed first, so a source that writes nothing gives silence.
    std::array<std::int16_t, kFrame> frame{};
    source(frame);
    // The ring never refuses: past its lag the oldest reference frames go.
    far_->write(frame.data());
    std::array<float, kFrame> f;
    for (std::size_t i = 0; i < kFrame; ++i) f[i] = static_cast<float>(frame[i]) / 32767.0f;
    resampled_.clear();
    resampler_.push(f, resampled_);
    queue_.insert(queue_.end(), resampled_.begin(), resampled_.end());
  }
  for (std::size_t i = 0; i < frames; ++i)
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * channels_), channels_, queue_[i]);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(frames));
}

// Both halves hold the same far ring, which Playback writes and Capture reads. It is their only
// link, so each half can run on its own thread.
Result<Pair> pair(std::uint32_t input_rate, std::uint16_t input_channels,
                  std::uint32_t output_rate, std::uint16_t output_channels,
                  std::unique_ptr<echo::EchoCanceller> canceller) {
  auto far = std::make_shared<FarRing>();
  auto down = Resample::create(input_rate, kRate);
  if (!down) return qn::fail(down.error());
  auto up = Resample::create(kRate, output_rate);
  if (!up) return qn::fail(up.error());
  return Pair{Capture(std::move(down).value(), std::move(canceller), far, input_channels),
              Playback(std::move(up).value(), far, output_channels)};
}

std::size_t read_chunk(std::uint32_t rate, std::uint16_t channels) {
  return std::max<std::size_t>(channels, 1) * (rate / 100);
}

// On success the caller gets a running capture thread and two playing streams, and must set stop
// and join the thread before letting it go. Chosen devices that are not found give way to the
// host's defaults.
Result<Opened> open(CaptureSink sink, PlaybackSource source,
                    std::shared_ptr<std::atomic<bool>> stop, const Options& options) {
  device::Host& host = options.host != nullptr ? *options.host : device::default_host();
  auto all = host.devices();
  device::DevicePtr mic = named(capable(all, true), devices::microphone());
  if (!mic) mic = host.default_input_device();
  if (!mic) return qn::fail(std::string("no microphone"));
  device::DevicePtr spk = named(capable(all, false), devices::speaker());
  if (!spk) spk = host.default_output_device();
  if (!spk) return qn::fail(std::string("no speaker"));

  auto in_cfg = mic->default_input_config();
  if (!in_cfg) return qn::fail(in_cfg.error());
  auto out_cfg = spk->default_output_config();
  if (!out_cfg) return qn::fail(out_cfg.error());
  if (in_cfg->rate == 0) return qn::fail(std::string("the microphone reports a sample rate of 0"));

  auto input = std::make_shared<Input>();
  std::size_t ch_in = std::max<std::uint16_t>(in_cfg->channels, 1);
  // About 10 ms of samples, cut to the whole device frames that fit a slot: 44100 Hz stereo gives
  // 882, while 48000 Hz with 7 channels wants 3360 and gets 137 * 7 = 959. The outer max keeps a
  // very low rate from giving 0, on which the microphone callback's loop would not advance.
  input->chunk = std::max(ch_in, std::min(read_chunk(in_cfg->rate, in_cfg->channels),
                                          kInputMax / ch_in * ch_in));

  std::promise<Result<std::shared_ptr<Playback>>> answer;
  auto answered = answer.get_future();
  Opened opened;
  auto canceller = options.canceller;
  try {
    // The canceller is made and used on this thread. Only the Playback half leaves it, through the
    // promise, and open waits for that answer before it builds any stream.
    opened.capture = std::thread([answer = std::move(answer), stop, input, in = *in_cfg,
                                  out = *out_cfg, sink, canceller]() mutable {
      std::unique_ptr<echo::EchoCanceller> c =
          canceller ? canceller() : std::unique_ptr<echo::EchoCanceller>(echo::Canceller::create());
      if (!c) return;  // the answer channel closes unanswered
      auto p = pair(in.rate, in.channels, out.rate, out.channels, std::move(c));
      if (!p) {
        answer.set_value(qn::fail(p.error()));
        return;
      }
      answer.set_value(std::make_shared<Playback>(std::move(p->playback)));
      Capture capture = std::move(p->capture);
      std::int16_t slot[InputRing::kSamples];
      float chunk[kInputMax];
      while (!stop->load()) {
        // Drains the ring before waiting, so one release per callback is enough for several
        // chunks. The 5 ms limit lets the loop see stop even when the microphone delivers nothing.
        if (input->ring.read(slot)) {
          std::uint32_t n;
          std::memcpy(&n, slot, sizeof n);
          n = std::min<std::uint32_t>(n, kInputMax);
          std::memcpy(chunk, slot + 4, n * sizeof(float));
          capture.process(std::span<const float>(chunk, n), sink);
        } else {
          input->wake.try_acquire_for(std::chrono::milliseconds(5));
        }
      }
    });
  } catch (const std::system_error&) {
    return qn::fail(spawn_failure());
  }
  // Any later failure ends the capture thread before returning.
  auto failed = [&](std::string text) -> Result<Opened> {
    // Streams go first, so no callback is still running when the capture thread is joined.
    opened.input.reset();
    opened.output.reset();
    stop->store(true);
    if (opened.capture.joinable()) opened.capture.join();
    return qn::fail(std::move(text));
  };

  std::shared_ptr<Playback> playback;
  try {
    auto r = answered.get();
    if (!r) return failed(r.error());
    playback = std::move(r).value();
  } catch (const std::future_error&) {
    return failed("the capture thread ended");
  }

  auto fmt_in = in_cfg->format;
  if (fmt_in != device::SampleFormat::I16 && fmt_in != device::SampleFormat::F32)
    return failed("the microphone's sample format " + std::string(short_name(fmt_in)) +
                  " is not supported");
  auto in_stream = mic->build_input_stream(
      *in_cfg,
      [input, fmt_in](void* data, std::size_t count) {
        float buf[kInputMax];
        // count is in samples over all channels: 2000 with a chunk of 960 go as 960, 960 and 80.
        for (std::size_t at = 0; at < count; at += input->chunk) {
          std::size_t n = std::min(input->chunk, count - at);
          if (fmt_in == device::SampleFormat::F32) {
            push_chunk(*input, static_cast<const float*>(data) + at, n);
          } else {
            const auto* s = static_cast<const std::int16_t*>(data) + at;
            for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<float>(s[i]) / 32767.0f;
            push_chunk(*input, buf, n);
          }
        }
        input->wake.release();
      },
      write_error);
  if (!in_stream) return failed(in_stream.error());
  opened.input = std::move(in_stream).value();

  auto fmt_out = out_cfg->format;
  if (fmt_out != device::SampleFormat::I16 && fmt_out != device::SampleFormat::F32)
    return failed("the speaker's sample format " + std::string(short_name(fmt_out)) +
                  " is not supported");
  // Kept between callbacks so that equal-sized requests reuse its memory on the stream's thread.
  auto scratch = std::make_shared<std::vector<float>>();
  auto out_stream = spk->build_output_stream(
      *out_cfg,
      [playback, source, scratch, fmt_out](void* data, std::size_t count) {
        if (fmt_out == device::SampleFormat::F32) {
          playback->fill(std::span<float>(static_cast<float*>(data), count), source);
          return;
        }
        scratch->resize(count);
        playback->fill(*scratch, source);
        auto* d = static_cast<std::int16_t*>(data);
        for (std::size_t i = 0; i < count; ++i) d[i] = to_i16((*scratch)[i]);
      },
      write_error);
  if (!out_stream) return failed(out_stream.error());
  opened.output = std::move(out_stream).value();

  // Nothing plays until both streams exist, so a failed build leaves neither of them running.
  if (auto r = opened.input->play(); !r) return failed(r.error());
  if (auto r = opened.output->play(); !r) return failed(r.error());
  return opened;
}

// Blocks until the audio thread has opened everything or failed. That thread keeps the streams for
// the whole session, while the capture thread's handle comes back through the promise so that the
// destructor can join it.
Result<std::unique_ptr<AudioSession>> AudioSession::start(CaptureSink sink, PlaybackSource source,
                                                          Options options) {
  std::unique_ptr<AudioSession> s(new AudioSession);
  s->stop_ = std::make_shared<std::atomic<bool>>(false);
  s->wake_ = std::make_shared<std::binary_semaphore>(0);
  std::promise<Result<std::thread>> answer;
  auto answered = answer.get_future();
  try {
    s->audio_ = std::thread([answer = std::move(answer), stop = s->stop_, wake = s->wake_,
                             sink = std::move(sink), source = std::move(source),
                             options = std::move(options)]() mutable {
      auto opened = open(std::move(sink), std::move(source), stop, options);
      if (!opened) {
        answer.set_value(qn::fail(opened.error()));
        return;
      }
      answer.set_value(std::move(opened->capture));
      while (!stop->load()) wake->try_acquire_for(std::chrono::milliseconds(100));
      opened->input.reset();
      opened->output.reset();
    });
  } catch (const std::system_error&) {
    return qn::fail(spawn_failure());
  }
  std::optional<Result<std::thread>> r;
  try {
    r.emplace(answered.get());
  } catch (const std::future_error&) {
    s->stop_->store(true);
    s->audio_.join();
    return qn::fail(std::string("the audio thread ended"));
  }
  if (!*r) {
    s->stop_->store(true);
    s->audio_.join();
    return qn::fail(r->error());
  }
  s->capture_ = std::move(*r).value();
  return s;
}

AudioSession::~AudioSession() {
  stop_->store(true);
  if (audio_.joinable()) {
    // Cuts short the audio thread's wait of up to 100 ms. That thread closes the streams before it
    // ends, and only then is the capture thread joined.
    wake_->release();
    audio_.join();
  }
  if (capture_.joinable()) capture_.join();
}

device::DevicePtr named(const device::Result<std::vector<device::DevicePtr>>& devices,
                        const std::optional<std::string>& name) {
  // No chosen name and a failed listing both answer null, which open takes as a request for the
  // default device. Of several devices with one name, the first wins.
  if (!name || !devices) return nullptr;
  for (const auto& d : *devices) {
    auto n = d->name();
    if (n && *n == *name) return d;
  }
  return nullptr;
}

std::vector<std::string> microphones(device::Host& host) { return names(host, true); }
std::vector<std::string> speakers(device::Host& host) { return names(host, false); }

}  // namespace ostrelid::media::audio
