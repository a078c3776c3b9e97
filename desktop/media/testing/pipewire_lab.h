// A headless sound server of a test's own: a private session bus, PipeWire with
// its session manager and pulse server, and two null sinks, "lab_mic" (what
// is played into it is the default microphone, through its monitor) and
// "lab_spk" (the default speaker). ALSA's default PCM goes through the pulse
// plugin or PipeWire's own (AlsaPlugin); the PCMs "lab_mic" (play into the
// microphone) and "lab_spk_monitor" (record what the speaker plays) are the
// test's own side. Every process is stopped by its own id.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/testing/server_process.h"

namespace ostrelid::media::testing {

inline constexpr unsigned kLabRate = 48000;

// Through the pulse server a session's echo path moved by tens of
// milliseconds within seconds (why was not found); PipeWire's own plugin
// joins the graph directly, and there it stayed put.
enum class AlsaPlugin { kPulse, kPipewire };

class PipewireLab {
 public:
  explicit PipewireLab(AlsaPlugin plugin = AlsaPlugin::kPulse);
  ~PipewireLab();
  PipewireLab(const PipewireLab&) = delete;
  PipewireLab& operator=(const PipewireLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Runs pactl with the arguments; its output goes to out when given.
  bool pactl(const std::string& args, std::string* out = nullptr) const;
  // add_sink makes one more mono null sink and the PCMs "<name>" (play into
  // it) and "<name>_monitor" (record it); before this process opens ALSA.
  bool add_sink(const std::string& name);
  // Removes the speaker's sink, as when a headset is unplugged.
  bool remove_speaker();
  // add_room plays what reaches the speaker through a room's response (16 kHz
  // taps, normalised to 1) into the microphone's sink. It runs inside the
  // sound server's graph, so the echo path stays put as a room's does; a loop
  // of the test's own moved it whenever one of its streams missed a cycle.
  bool add_room(const std::vector<float>& response);
  // Runs the graph at a fixed quantum (frames a cycle) whatever its clients
  // ask for.
  bool force_quantum(unsigned frames);
  std::string logs() const;
  // pulse_server: the address other processes reach the pulse server at.
  std::string pulse_server() const { return "unix:" + root_.path() + "/run/pulse/native"; }

 private:
  qn::net::testing::TempDir root_;
  qn::net::testing::ServerProcess bus_, pipewire_, manager_, pulse_, room_;
  std::string error_;
  std::string speaker_module_;
};

// The test's own stream on one of the lab's PCMs: 48 kHz mono 16-bit, in
// blocks of 5 ms, on a thread of its own until destroyed.
//
// latency is the stream's buffer. The default 40 ms keeps a measured path
// short, but with it a stall of the test process of 30 ms (a loaded machine
// has them) already left gaps in what a player played; a test that needs an
// unbroken signal and no particular delay asks for kSteadyLatency.
inline constexpr std::chrono::milliseconds kSteadyLatency{250};

class LabStream {
 public:
  using Fill = std::function<void(std::span<std::int16_t>)>;
  using Take = std::function<void(std::span<const std::int16_t>)>;
  static std::unique_ptr<LabStream> play(const std::string& pcm, Fill fill, std::string* error,
                                         std::chrono::milliseconds latency =
                                             std::chrono::milliseconds(40));
  // Records the given number of channels, interleaved.
  static std::unique_ptr<LabStream> record(const std::string& pcm, Take take, std::string* error,
                                           unsigned channels = 1,
                                           std::chrono::milliseconds latency =
                                               std::chrono::milliseconds(40));
  ~LabStream();

 private:
  LabStream() = default;
  static std::unique_ptr<LabStream> open(const std::string& pcm, bool capture, unsigned channels,
                                         std::chrono::milliseconds latency, std::string* error);
  void run();
  snd_pcm_t* pcm_ = nullptr;
  bool capture_ = false;
  unsigned channels_ = 1;
  Fill fill_;
  Take take_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrelid::media::testing
