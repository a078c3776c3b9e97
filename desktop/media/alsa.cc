// The device layer over ALSA. Each stream runs one thread that waits on its
// PCM in non-blocking mode, so a stop is seen within 100 ms even when the
// device has gone away.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "desktop/media/device.h"

namespace ostrelid::media::device {

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::F32: return "f32";
  }
  return "?";
}

// Size of one sample of one channel, not of a frame. run sizes its buffer with it, so a format of
// another width must be added here too.
std::size_t sample_bytes(SampleFormat format) { return format == SampleFormat::F32 ? 4 : 2; }

namespace {

snd_pcm_format_t alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

std::string alsa_error(int err) { return snd_strerror(err); }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// SND_PCM_NONBLOCK makes a busy device fail at once instead of waiting for it, and makes later
// reads and writes answer -EAGAIN, which run relies on. The Pcm owns the handle and closes it on
// every path.
Result<Pcm> open_pcm(const std::string& name, snd_pcm_stream_t dir) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err < 0) return qn::fail(alsa_error(err));
  return Pcm(pcm);
}

// The default format: 48 kHz where the device offers it (else the nearest
// rate), stereo where offered, float, then signed, then unsigned 16-bit.
Result<StreamConfig> default_config(const std::string& name, snd_pcm_stream_t dir) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return qn::fail(pcm.error());
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  // hw begins as the full set of configurations the device allows. The tests below only ask
  // questions of it, and nothing is installed: the PCM closes again on return.
  int err = snd_pcm_hw_params_any(pcm->get(), hw);
  if (err < 0) return qn::fail(alsa_error(err));
  StreamConfig config;
  bool found = false;
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    if (snd_pcm_hw_params_test_format(pcm->get(), hw, alsa_format(f)) == 0) {
      config.format = f;
      found = true;
      break;
    }
  }
  if (!found) return qn::fail(std::string("the device offers no 16-bit or float sample format"));
  unsigned min_ch = 0, max_ch = 0;
  if ((err = snd_pcm_hw_params_get_channels_min(hw, &min_ch)) < 0 ||
      (err = snd_pcm_hw_params_get_channels_max(hw, &max_ch)) < 0)
    return qn::fail(alsa_error(err));
  // Two channels unless the device's limits forbid it: a range of 1 to 1 gives 1, 1 to 8 gives 2,
  // and 4 to 8 gives 4.
  config.channels = static_cast<std::uint16_t>(std::clamp(2u, min_ch, std::min(max_ch, 64u)));
  unsigned rate = 48000;
  if (snd_pcm_hw_params_test_rate(pcm->get(), hw, rate, 0) != 0) {
    int dirn = 0;
    // Writes the rate it settled on back into rate, so a device fixed at 44100 Hz puts 44100 in
    // the config.
    if ((err = snd_pcm_hw_params_set_rate_near(pcm->get(), hw, &rate, &dirn)) < 0)
      return qn::fail(alsa_error(err));
  }
  config.rate = rate;
  return config;
}

// One open PCM and the thread that serves it. It is built idle, play starts the thread and the
// destructor ends it. Both callbacks run on that thread, so neither may destroy the stream, which
// would make the thread join itself.
class AlsaStream final : public Stream {
 public:
  AlsaStream(Pcm pcm, snd_pcm_stream_t dir, StreamConfig config, snd_pcm_uframes_t period,
             DataCallback data, ErrorCallback error)
      : pcm_(std::move(pcm)), dir_(dir), config_(config), period_(period),
        data_(std::move(data)), error_(std::move(error)) {}

  // The join must come before the members go, because the thread uses pcm_ and the callbacks until
  // run returns. A callback that blocks holds up the destructor as well.
  ~AlsaStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> play() override {
    // A second play changes nothing; assigning to a joinable std::thread would terminate the
    // program.
    if (thread_.joinable()) return {};
    // Capture has to be started by hand, or the wait in run would see no frames. Playback starts
    // by itself once the first period written reaches the start threshold set in build_stream.
    if (dir_ == SND_PCM_STREAM_CAPTURE) {
      int err = snd_pcm_start(pcm_.get());
      if (err < 0) return qn::fail(alsa_error(err));
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return qn::fail(std::string("failed to spawn thread"));
    }
    return {};
  }

 private:
  void run() {
    // The period counts frames while the callbacks count samples: 480 stereo frames are 960
    // samples, which take 3840 bytes as F32 or 1920 as I16.
    std::size_t samples = period_ * config_.channels;
    std::vector<unsigned char> buffer(samples * sample_bytes(config_.format));
    int last_error = 0;
    while (!stop_.load()) {
      int ready = snd_pcm_wait(pcm_.get(), 100);
      if (ready == 0) {
        // A stream the server ended never becomes ready: ask it for its state.
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0) recover(static_cast<int>(avail), last_error);
        continue;
      }
      if (ready < 0) {
        recover(ready, last_error);
        continue;
      }
      if (dir_ == SND_PCM_STREAM_CAPTURE) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buffer.data(), period_);
        if (n == -EAGAIN) continue;
        if (n < 0) {
          recover(static_cast<int>(n), last_error);
          continue;
        }
        last_error = 0;
        if (n > 0) data_(buffer.data(), static_cast<std::size_t>(n) * config_.channels);
      } else {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0) {
          recover(static_cast<int>(avail), last_error);
          continue;
        }
        // Fills every whole period the device has room for before waiting again. With a period of
        // 480 and 1000 frames available, two full writes leave 40, too few for another.
        while (!stop_.load() && avail >= static_cast<snd_pcm_sframes_t>(period_)) {
          // The buffer still holds the previous period. Clearing it means a callback that writes
          // only part of it, or nothing, gives silence and not a repeat.
          silence(buffer);
          data_(buffer.data(), samples);
          snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), buffer.data(), period_);
          if (n == -EAGAIN) break;
          if (n < 0) {
            recover(static_cast<int>(n), last_error);
            break;
          }
          last_error = 0;
          avail -= n;
        }
      }
    }
    // Discards queued frames instead of draining them, so a stop does not wait for the buffer to
    // play out.
    snd_pcm_drop(pcm_.get());
  }

  void silence(std::vector<unsigned char>& buffer) const {
    // Unsigned samples have their zero level mid-range, at 0x8000; zero bytes would be the lowest
    // extreme. For I16 and F32, all-zero bytes are silence.
    if (config_.format == SampleFormat::U16) {
      auto* p = reinterpret_cast<std::uint16_t*>(buffer.data());
      std::fill(p, p + buffer.size() / 2, std::uint16_t{0x8000});
    } else {
      std::memset(buffer.data(), 0, buffer.size());
    }
  }

  // Reports the error (once while it repeats) and tries to bring the PCM back;
  // a device that stays away is retried every 100 ms until the stream stops.
  void recover(int err, int& last_error) {
    // run sets last_error back to 0 after a successful transfer, so the same failure is reported
    // again if it returns later.
    if (err != last_error) error_(alsa_error(err));
    last_error = err;
    // Recovery from an overrun, underrun or suspend leaves the PCM prepared but not running.
    // Capture therefore needs a new start, while playback restarts at its threshold. Other errors
    // come back as they were and fall through to the pause, which keeps run from spinning.
    if (snd_pcm_recover(pcm_.get(), err, 1) == 0) {
      if (dir_ == SND_PCM_STREAM_CAPTURE) snd_pcm_start(pcm_.get());
      return;
    }
    // Sleeps in ten short steps so that a stop is noticed after about 10 ms and not only after the
    // full pause.
    for (int i = 0; i < 10 && !stop_.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Pcm pcm_;
  snd_pcm_stream_t dir_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The layer's buffers: a period of about 10 ms in a buffer of about 40 ms.
Result<std::unique_ptr<Stream>> build_stream(const std::string& name, snd_pcm_stream_t dir,
                                             const StreamConfig& config, DataCallback data,
                                             ErrorCallback error) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return qn::fail(pcm.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err;
  unsigned rate = config.rate;
  unsigned period_us = 10000, buffer_us = 80000;
  int dirn = 0;
  // The chain ends at the first failing call and leaves its code in err. Format, channels and rate
  // must be taken exactly, while the two times may be moved to the nearest the device has; the
  // last call installs the result.
  if ((err = snd_pcm_hw_params_any(p, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(p, hw, alsa_format(config.format))) < 0 ||
      (err = snd_pcm_hw_params_set_channels(p, hw, config.channels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate(p, hw, rate, 0)) < 0 ||
      (err = snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, &dirn)) < 0 ||
      (err = snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, &dirn)) < 0 ||
      (err = snd_pcm_hw_params(p, hw)) < 0)
    return qn::fail(alsa_error(err));
  snd_pcm_uframes_t period = 0, buffer = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dirn);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  // With a period of 0, run would have an empty buffer and an inner loop whose condition avail
  // could not fall below.
  if (period == 0) return qn::fail(std::string("the device gave a period of no frames"));
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  // An avail_min of one period keeps snd_pcm_wait from reporting ready before a full period can be
  // moved.
  if ((err = snd_pcm_sw_params_current(p, sw)) < 0 ||
      (err = snd_pcm_sw_params_set_avail_min(p, sw, period)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(p, sw, dir == SND_PCM_STREAM_PLAYBACK ? period : 1)) < 0 ||
      (err = snd_pcm_sw_params(p, sw)) < 0)
    return qn::fail(alsa_error(err));
  if ((err = snd_pcm_prepare(p)) < 0) return qn::fail(alsa_error(err));
  return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(
      std::move(pcm).value(), dir, config, period, std::move(data), std::move(error)));
}

// Holds just a name and the directions; the PCM is opened anew for each config query and each
// stream. A device without a name can be listed, but these calls refuse it.
class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::optional<std::string> name, bool input, bool output)
      : name_(std::move(name)), input_(input), output_(output) {}

  std::optional<std::string> name() const override { return name_; }
  bool supports_input() const override { return input_; }
  bool supports_output() const override { return output_; }

  Result<StreamConfig> default_input_config() override {
    if (!input_ || !name_) return qn::fail(std::string("the device has no input"));
    return default_config(*name_, SND_PCM_STREAM_CAPTURE);
  }
  Result<StreamConfig> default_output_config() override {
    if (!output_ || !name_) return qn::fail(std::string("the device has no output"));
    return default_config(*name_, SND_PCM_STREAM_PLAYBACK);
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                     ErrorCallback error) override {
    if (!input_ || !name_) return qn::fail(std::string("the device has no input"));
    return build_stream(*name_, SND_PCM_STREAM_CAPTURE, config, std::move(data), std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, DataCallback data,
                                                      ErrorCallback error) override {
    if (!output_ || !name_) return qn::fail(std::string("the device has no output"));
    return build_stream(*name_, SND_PCM_STREAM_PLAYBACK, config, std::move(data), std::move(error));
  }

 private:
  std::optional<std::string> name_;
  bool input_;
  bool output_;
};

class AlsaHost final : public Host {
 public:
  Result<std::vector<DevicePtr>> devices() override {
    void** hints = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return qn::fail(alsa_error(err));
    std::vector<DevicePtr> out;
    for (void** h = hints; *h != nullptr; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      // No direction hint means both.
      bool input = ioid == nullptr || std::strcmp(ioid, "Input") == 0;
      bool output = ioid == nullptr || std::strcmp(ioid, "Output") == 0;
      std::optional<std::string> n;
      if (name != nullptr) n = name;
      out.push_back(std::make_shared<AlsaDevice>(std::move(n), input, output));
      std::free(name);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  DevicePtr default_input_device() override { return default_device(SND_PCM_STREAM_CAPTURE); }
  DevicePtr default_output_device() override { return default_device(SND_PCM_STREAM_PLAYBACK); }

 private:
  static DevicePtr default_device(snd_pcm_stream_t dir) {
    // Opens the device only to learn whether it can be opened. The temporary Pcm closes it again
    // before the function goes on, leaving it free for build_stream.
    if (!open_pcm("default", dir)) return nullptr;
    return std::make_shared<AlsaDevice>("default", dir == SND_PCM_STREAM_CAPTURE,
                                        dir == SND_PCM_STREAM_PLAYBACK);
  }
};

}  // namespace

Host& default_host() {
  static AlsaHost host;
  return host;
}

}  // namespace ostrelid::media::device
