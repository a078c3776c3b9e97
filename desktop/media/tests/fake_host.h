// A device layer for what no device here gives: unsigned microphones, rates
// of 0, unreadable names, streams that refuse to start. Its streams play
// nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/media/device.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::media::testing {

struct FakeDevice final : device::Device {
  std::optional<std::string> label;
  bool input = false;
  bool output = false;
  device::StreamConfig config{48000, 2, device::SampleFormat::F32};
  std::optional<std::string> config_error;
  bool refuse_play = false;

  struct FakeStream final : device::Stream {
    bool refuse;
    explicit FakeStream(bool r) : refuse(r) {}
    device::Result<void> play() override {
      if (refuse) return qn::fail(std::string("the stream refused to start"));
      return {};
    }
  };

  std::optional<std::string> name() const override { return label; }
  bool supports_input() const override { return input; }
  bool supports_output() const override { return output; }
  device::Result<device::StreamConfig> default_input_config() override { return cfg(); }
  device::Result<device::StreamConfig> default_output_config() override { return cfg(); }
  device::Result<std::unique_ptr<device::Stream>> build_input_stream(
      const device::StreamConfig&, device::DataCallback, device::ErrorCallback) override {
    return std::unique_ptr<device::Stream>(std::make_unique<FakeStream>(refuse_play));
  }
  device::Result<std::unique_ptr<device::Stream>> build_output_stream(
      const device::StreamConfig&, device::DataCallback, device::ErrorCallback) override {
    return std::unique_ptr<device::Stream>(std::make_unique<FakeStream>(refuse_play));
  }

 private:
  device::Result<device::StreamConfig> cfg() const {
    if (config_error) return qn::fail(*config_error);
    return config;
  }
};

inline std::shared_ptr<FakeDevice> fake(std::optional<std::string> name, bool in, bool out) {
  auto d = std::make_shared<FakeDevice>();
  d->label = std::move(name);
  d->input = in;
  d->output = out;
  return d;
}

struct FakeHost final : device::Host {
  std::vector<std::shared_ptr<FakeDevice>> list;
  std::shared_ptr<FakeDevice> default_in;
  std::shared_ptr<FakeDevice> default_out;
  bool fail_list = false;

  device::Result<std::vector<device::DevicePtr>> devices() override {
    if (fail_list) return qn::fail(std::string("no hints"));
    return std::vector<device::DevicePtr>(list.begin(), list.end());
  }
  device::DevicePtr default_input_device() override { return default_in; }
  device::DevicePtr default_output_device() override { return default_out; }
};

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread can still be listed in /proc for a moment (the kernel wakes
// the joiner before it takes the task out): waits up to ms for the count.
inline bool thread_count_becomes(std::size_t n, int ms = 2000) {
  return qn::net::testing::wait_for([n] { return thread_count() == n; }, ms);
}

}  // namespace ostrelid::media::testing
