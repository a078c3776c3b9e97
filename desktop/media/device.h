// The audio device layer: a host with named input and output devices, their
// default stream formats, and streams that call a data callback with
// interleaved buffers from a thread of their own. default_host() is ALSA;
// tests give the audio session a host of their own for what no device here
// offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace ostrelid::media::device {

enum class SampleFormat : std::uint8_t { I16, U16, F32 };

// The format's short name, as error texts show it.
std::string_view short_name(SampleFormat format);
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
};

// data points at `samples` interleaved samples of the stream's format: read
// them (input) or fill them (output, zeroed before the call).
using DataCallback = std::function<void(void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

template <typename T>
using Result = qn::Result<T, std::string>;

// A built stream is silent until play(); destroying it stops its thread
// and returns only once no callback runs any more.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // Absent when the layer cannot read it.
  virtual std::optional<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<StreamConfig> default_output_config() = 0;
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             DataCallback data,
                                                             ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                              DataCallback data,
                                                              ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // Every device in the host's order.
  virtual Result<std::vector<DevicePtr>> devices() = 0;
  // Null when there is none.
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
};

// The ALSA host: devices from the PCM name hints, the "default" PCM as the
// default device of each direction.
Host& default_host();

}  // namespace ostrelid::media::device
