/*
 * Plays one clip on a sound output from a thread of its own. Player::start spawns that thread,
 * which opens the device, has the clip made for the device's rate and reports through a promise,
 * so start returns only once the stream plays or has failed. The stream's callback pulls sound
 * through fill and Cursor::next. The end of a clip and Player::stop set the same stop flag; the
 * thread waits for it, then drops the stream and sets done.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>

#include "desktop/media/tones.h"

namespace ostrelid::media::tones {

// A rate or channel count of zero is raised to 1: next divides by the rate and fill steps by the
// channel count, so a zero there would spoil the ramp or loop forever.
Cursor::Cursor(Clip clip, std::shared_ptr<std::atomic<bool>> finished, bool louder,
               std::uint8_t volume, std::uint16_t channels)
    : samples_(std::move(clip.samples)), rate_(std::max<std::uint32_t>(clip.rate, 1)),
      looping_(clip.looping), finished_(std::move(finished)), louder_(louder), volume_(volume),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

// Gives one sample per frame. An empty clip is finished even when it loops, since index 0 would
// already be out of range. played_ keeps counting across a wrap, so the ramp does not start again
// with each round.
float Cursor::next() {
  if (index_ >= samples_.size()) {
    if (samples_.empty() || !looping_) {
      finished_->store(true);
      return 0.0f;
    }
    index_ = 0;
  }
  const double elapsed = static_cast<double>(played_) / rate_;
  // The volume is a percentage, capped at 100 and squared: 50 gives 0.5 * 0.5 = 0.25 of the full
  // amplitude.
  const double v = std::min<unsigned>(volume_, 100) / 100.0;
  double level = v * v;
  // Rises from a quarter to the full level over 20 s of sound: at 10 s the factor is 0.25 + 0.75 *
  // 0.5 = 0.625.
  if (louder_) level *= 0.25 + 0.75 * std::min(elapsed / 20.0, 1.0);
  const float s = static_cast<float>(samples_[index_] * level);
  ++index_;
  ++played_;
  return s;
}

// Here samples counts single values, not frames: 480 values on 2 channels take 240 calls of next,
// each copied to both channels. The min keeps a partial last frame inside the buffer.
void fill(Cursor& cursor, device::SampleFormat format, void* data, std::size_t samples) {
  const std::size_t channels = cursor.channels();
  for (std::size_t at = 0; at < samples; at += channels) {
    const float s = cursor.next();
    const std::size_t end = std::min(at + channels, samples);
    for (std::size_t i = at; i < end; ++i) {
      switch (format) {
        case device::SampleFormat::F32:
          static_cast<float*>(data)[i] = s;
          break;
        case device::SampleFormat::I16:
          static_cast<std::int16_t*>(data)[i] =
              static_cast<std::int16_t>(std::clamp(s * 32767.0f, -32768.0f, 32767.0f));
          break;
        case device::SampleFormat::U16:
          // Silence lies in the middle of the unsigned range: -1 maps to 0, 0 to 32767 and 1 to
          // 65535.
          static_cast<std::uint16_t*>(data)[i] =
              static_cast<std::uint16_t>(std::clamp((s + 1.0f) * 32767.5f, 0.0f, 65535.0f));
          break;
      }
    }
  }
}

Result<std::unique_ptr<device::Stream>> open(device::Host& host, ClipFactory factory,
                                             const std::optional<std::string>& name,
                                             std::uint8_t volume, bool louder,
                                             std::shared_ptr<std::atomic<bool>> stop) {
  device::DevicePtr device;
  if (name) {
    if (auto devices = host.devices()) {
      for (const auto& d : *devices) {
        if (d->supports_output() && d->name() == *name) {
          device = d;
          break;
        }
      }
    }
  }
  // Reached without a name, when the listing failed and when no output device has that name.
  if (!device) device = host.default_output_device();
  if (!device) return qn::fail(std::string("no speaker"));
  auto config = device->default_output_config();
  if (!config) return qn::fail(config.error());
  auto clip = factory(config->rate);
  if (!clip) return qn::fail(clip.error());
  // The callback shares ownership of the cursor, and the cursor takes the stop flag as its
  // finished flag.
  auto cursor = std::make_shared<Cursor>(std::move(clip).value(), std::move(stop), louder, volume,
                                         config->channels);
  device::StreamConfig stream_config = *config;
  stream_config.channels = cursor->channels();
  const auto format = stream_config.format;
  auto stream = device->build_output_stream(
      stream_config,
      [cursor, format](void* data, std::size_t samples) { fill(*cursor, format, data, samples); },
      [](const std::string& error) { std::fprintf(stderr, "sound device: %s\n", error.c_str()); });
  if (!stream) return qn::fail(stream.error());
  if (auto played = (*stream)->play(); !played) return qn::fail(played.error());
  return std::move(stream).value();
}

struct Player::Shared {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable wake;
};

Result<Player> Player::start(ClipFactory factory, const std::optional<std::string>& name,
                             std::uint8_t volume, bool louder) {
  return start(device::default_host(), std::move(factory), name, volume, louder);
}

Result<Player> Player::start(device::Host& host, ClipFactory factory,
                             const std::optional<std::string>& name, std::uint8_t volume,
                             bool louder) {
  Player player;
  player.shared_ = std::make_shared<Shared>();
  std::promise<std::optional<std::string>> answer;
  auto answered = answer.get_future();
  // The thread keeps a reference to host, so host has to outlive it.
  auto sound = [&host, factory = std::move(factory), name, volume, louder, shared = player.shared_,
                answer = std::move(answer)]() mutable {
    auto stream = open(host, std::move(factory), name, volume, louder, shared->stop);
    if (!stream) {
      shared->done = true;
      answer.set_value(stream.error());
      return;
    }
    answer.set_value(std::nullopt);
    {
      std::unique_lock lock(shared->mutex);
      // The end of a clip sets the flag without a notify, so the thread looks again every 100 ms.
      while (!shared->stop->load())
        shared->wake.wait_for(lock, std::chrono::milliseconds(100));
    }
    // The stream goes before done is set, so ended() turns true only after the device is let go.
    stream->reset();
    shared->done = true;
  };
  try {
    player.thread_ = std::thread(std::move(sound));
  } catch (const std::system_error&) {
    // No thread, so no answer: the failure of a thread that ended silently.
    return qn::fail(std::string("the sound thread ended"));
  }
  std::optional<std::string> error;
  try {
    error = answered.get();
  } catch (const std::future_error&) {
    error = "the sound thread ended";
  }
  if (error) {
    player.thread_.join();
    player.shared_.reset();
    return qn::fail(*error);
  }
  return player;
}

bool Player::ended() const { return !shared_ || shared_->done.load(); }

void Player::stop() {
  if (shared_) {
    {
      // Taking the mutex keeps the store from falling between the thread's check and its wait,
      // where the notify would be missed.
      std::lock_guard lock(shared_->mutex);
      shared_->stop->store(true);
    }
    shared_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  shared_.reset();
}

Player& Player::operator=(Player&& other) noexcept {
  if (this != &other) {
    // The old sound has to end first: assigning over a joinable std::thread terminates the
    // program.
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Player::~Player() { stop(); }

}  // namespace ostrelid::media::tones
