// A device layer whose output streams are pulled by the test: it sees which
// clip plays, how loud, and when the stream goes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/media/device.h"

namespace ostrelid::testing {

// Plays the part of the audio hardware: every output stream that is built is recorded in one list,
// and the test takes samples by calling the stream's data callback itself. Building a stream
// appends a Played and hands back a Live that shares only the alive flag, so the record outlives
// the stream and still shows that it is gone. The mutex guards the list, since streams may be
// built on another thread than the test's. Each Speaker holds a raw pointer to the host, which
// must outlive it.
struct SoundHost final : media::device::Host {
  struct Played {
    media::device::DataCallback data;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::string device;
  };

  struct Speaker final : media::device::Device {
    SoundHost* host = nullptr;
    std::string label;
    std::optional<std::string> name() const override { return label; }
    bool supports_input() const override { return false; }
    bool supports_output() const override { return true; }
    media::device::Result<media::device::StreamConfig> default_input_config() override {
      return qn::fail(std::string("no input"));
    }
    media::device::Result<media::device::StreamConfig> default_output_config() override {
      return media::device::StreamConfig{48000, 1, media::device::SampleFormat::F32};
    }
    media::device::Result<std::unique_ptr<media::device::Stream>> build_input_stream(
        const media::device::StreamConfig&, media::device::DataCallback,
        media::device::ErrorCallback) override {
      return qn::fail(std::string("no input"));
    }
    media::device::Result<std::unique_ptr<media::device::Stream>> build_output_stream(
        const media::device::StreamConfig&, media::device::DataCallback data,
        media::device::ErrorCallback) override {
      auto played = std::make_shared<Played>();
      played->data = std::move(data);
      played->device = label;
      {
        std::lock_guard lock(host->mutex);
        // Records stay in the order the streams were built, so an index a test has seen keeps
        // meaning the same stream.
        host->played.push_back(played);
      }
      return std::unique_ptr<media::device::Stream>(std::make_unique<Live>(played->alive));
    }
  };

  struct Live final : media::device::Stream {
    std::shared_ptr<std::atomic<bool>> alive;
    explicit Live(std::shared_ptr<std::atomic<bool>> a) : alive(std::move(a)) {}
    // Dropping the stream is the sole thing that clears the flag; a clip that merely ran out of
    // samples still counts as alive.
    ~Live() override { alive->store(false); }
    media::device::Result<void> play() override { return {}; }
  };

  SoundHost() {
    // The first label is the default output, because default_output_device returns the front of
    // speakers.
    for (const char* label : {"default", "Headset"}) {
      auto s = std::make_shared<Speaker>();
      s->host = this;
      s->label = label;
      speakers.push_back(s);
    }
  }

  media::device::Result<std::vector<media::device::DevicePtr>> devices() override {
    return std::vector<media::device::DevicePtr>(speakers.begin(), speakers.end());
  }
  media::device::DevicePtr default_input_device() override { return nullptr; }
  media::device::DevicePtr default_output_device() override {
    return no_speaker ? nullptr : speakers.front();
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return played.size();
  }
  std::shared_ptr<Played> at(std::size_t i) {
    std::lock_guard lock(mutex);
    return played.at(i);
  }
  // pull takes n samples of stream i, as the device would.
  std::vector<float> pull(std::size_t i, std::size_t n) {
    std::vector<float> out(n);
    // The callback runs after at() has released the mutex, and it also works for a stream already
    // dropped, as the record keeps the callback.
    at(i)->data(out.data(), n);
    return out;
  }

  std::vector<std::shared_ptr<Speaker>> speakers;
  std::atomic<bool> no_speaker{false};
  std::mutex mutex;
  std::vector<std::shared_ptr<Played>> played;
};

// The condition is tested before the deadline, so one that already holds succeeds even with zero
// seconds.
inline bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ostrelid::testing
