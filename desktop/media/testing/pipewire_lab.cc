/*
 * Sets up a sound server of its own for tests, with null sinks standing in for the microphone and
 * the speaker. The PipewireLab constructor points the environment at the folder of root_, then
 * starts the session bus, PipeWire, the session manager and the pulse server in that order,
 * waiting where a later step needs an earlier one to listen. Everything after that is steered
 * through command line tools, called by way of run and pactl. LabStream plays or records one ALSA
 * device on its own thread, and its destructor ends that thread.
 */
#include "desktop/media/testing/pipewire_lab.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrelid::media::testing {
namespace {

constexpr char kPulseDefault[] = "pcm.!default pulse\nctl.!default pulse\n";
constexpr char kPipewireDefault[] = "pcm.!default pipewire\nctl.!default pipewire\n";
// Written after either default, so lab_mic and lab_spk_monitor go through the pulse plugin
// whichever plugin the default device uses.
constexpr char kLabPcms[] = R"(pcm.lab_mic { type pulse device lab_mic }
pcm.lab_spk_monitor { type pulse device lab_spk.monitor }
)";

// The shell parses the command, and its error output is merged into the text. Reading to the end
// before pclose keeps the child from being cut off while it still writes. out is filled even when
// the command fails; the result is true only for an exit status of zero.
bool run(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (out != nullptr) *out = text;
  return status == 0;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// A step that fails leaves its reason in error_ and returns at once, since each later step builds
// on the ones before.
PipewireLab::PipewireLab(AlsaPlugin plugin) {
  namespace fs = std::filesystem;
  const std::string root = root_.path();
  std::error_code ec;
  fs::create_directories(root + "/home", ec);
  fs::create_directories(root + "/run", ec);
  fs::permissions(root + "/run", fs::perms::owner_all, ec);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  // These variables are set for the whole process, because ALSA reads its configuration here as
  // well as in the servers. They must be in place before the first server starts. A second lab in
  // the same process would redirect them again.
  const std::string bus = root + "/run/bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
  if (!bus_.start({"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork",
                   "--nopidfile"},
                  root + "/bus.log")) {
    error_ = "the session bus did not start";
    return;
  }
  auto bus_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The socket file appears when the bus starts to listen, so its existence is the sign to go on.
  while (!fs::exists(bus)) {
    if (std::chrono::steady_clock::now() > bus_until) {
      error_ = "the session bus did not listen";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(root + "/home/.asoundrc")
      << (plugin == AlsaPlugin::kPipewire ? kPipewireDefault : kPulseDefault) << kLabPcms;
  if (!pipewire_.start({"pipewire"}, root + "/pipewire.log")) {
    error_ = "the sound server did not start";
    return;
  }
  // Its clients connect once, at their start: on a loaded machine they came
  // up before the server listened and stayed cut off ("Host is down").
  const auto server_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(root + "/run/pipewire-0")) {
    if (std::chrono::steady_clock::now() > server_until) {
      error_ = "the sound server did not listen";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pulse server's folder is made here: pactl's first tries below make
  // it too, and the server, finding it made between its check and its own
  // mkdir, gave up ("mkdir() …/run/pulse failed: File exists").
  fs::create_directories(root + "/run/pulse", ec);
  fs::permissions(root + "/run/pulse", fs::perms::owner_all, ec);
  if (!manager_.start({"wireplumber"}, root + "/wireplumber.log") ||
      !pulse_.start({"pipewire-pulse"}, root + "/pipewire-pulse.log")) {
    error_ = "the sound server did not start";
    return;
  }
  // The pulse server answers once it listens; wait for that, at most 10 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pactl("info")) {
    if (std::chrono::steady_clock::now() > until) {
      error_ = "the pulse server did not answer";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The session manager takes new sinks in its own time (long on a loaded
  // machine): each step is tried again until it holds, at most 10 s.
  const auto has_sink = [this](const std::string& name) {
    std::string sinks;
    return pactl("list short sinks", &sinks) && sinks.find(name) != std::string::npos;
  };
  std::string module;
  // One attempt at the whole setup, stopping at the first step that fails. lab_mic is looked up
  // first so that a later attempt does not load it twice.
  const auto made = [&] {
    if (!has_sink("lab_mic") &&
        !pactl("load-module module-null-sink sink_name=lab_mic rate=48000 channels=1"))
      return false;
    if (module.empty() &&
        !pactl("load-module module-null-sink sink_name=lab_spk rate=48000 channels=2", &module))
      return false;
    // With these defaults, a program that opens the default devices plays into lab_spk and hears
    // whatever is played into lab_mic.
    return pactl("set-default-sink lab_spk") && pactl("set-default-source lab_mic.monitor");
  };
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!made()) {
    if (std::chrono::steady_clock::now() > until) {
      error_ = "the null sinks could not be made";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pactl ends the module's number with a newline, which would otherwise end up inside the command
  // that remove_speaker builds.
  speaker_module_ = trim(module);
}

// Stops in the reverse order of starting, so that clients go before the servers they are connected
// to.
PipewireLab::~PipewireLab() {
  room_.stop();
  pulse_.stop();
  manager_.stop();
  pipewire_.stop();
  bus_.stop();
}

bool PipewireLab::pactl(const std::string& args, std::string* out) const {
  return run("pactl " + args, out);
}

bool PipewireLab::add_sink(const std::string& name) {
  if (!pactl("load-module module-null-sink sink_name=" + name + " rate=48000 channels=1"))
    return false;
  std::ofstream(root_.path() + "/home/.asoundrc", std::ios::app)
      << "pcm." << name << " { type pulse device " << name << " }\n"
      << "pcm." << name << "_monitor { type pulse device " << name << ".monitor }\n";
  return true;
}

// The server moves a removed sink's streams to another sink; their nodes are
// destroyed as well, as where no other sink is left, so that the streams see
// the loss.
bool PipewireLab::remove_speaker() {
  std::string sinks, inputs;
  // Both listings are taken before the unload; afterwards the moved streams would name another
  // sink.
  if (!pactl("list short sinks", &sinks) || !pactl("list sink-inputs", &inputs)) return false;
  std::string sink_id;
  std::istringstream sl(sinks);
  for (std::string line; std::getline(sl, line);) {
    std::istringstream f(line);
    std::string id, name;
    f >> id >> name;
    // The short listing gives the number first and the name second. Streams name their sink by
    // number, so the name is turned into one here.
    if (name == "lab_spk") sink_id = id;
  }
  // Each stream's sink, then its node's id among the properties.
  std::vector<std::string> nodes;
  std::istringstream il(inputs);
  bool on_speaker = false;
  for (std::string line; std::getline(il, line);) {
    auto at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    line = line.substr(at);
    // This line decides for the properties below it, up to the next stream's Sink line. When
    // lab_spk was not listed, sink_id is empty and no stream matches.
    if (line.rfind("Sink: ", 0) == 0) on_speaker = !sink_id.empty() && line.substr(6) == sink_id;
    if (on_speaker && line.rfind("object.id = \"", 0) == 0) {
      // The prefix with its opening quote is 13 characters long, and the closing quote is dropped
      // too: object.id = "87" has 16 characters, so 2 are taken from position 13, giving 87.
      nodes.push_back(line.substr(13, line.size() - 14));
      on_speaker = false;
    }
  }
  if (!pactl("unload-module " + speaker_module_)) return false;
  // The results are not looked at, so a node that has already gone does not make the removal fail.
  for (const auto& node : nodes) run("pw-cli destroy " + node, nullptr);
  return true;
}

// Starts a second pipewire process that takes what lab_spk plays, convolves it with the response
// and plays the result into lab_mic. The response is passed on as a WAV file, and the method
// returns true only once both ends are linked.
bool PipewireLab::add_room(const std::vector<float>& response) {
  const std::string wav = root_.path() + "/room.wav";
  {
    // 32-bit float, mono, 16 kHz; the convolver resamples it to the graph's rate.
    const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    // Both helpers copy a number's bytes as they lie in memory, which gives the little-endian
    // fields WAV needs on a little-endian machine.
    const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(response.size() * sizeof(float));
    std::ofstream f(wav, std::ios::binary);
    // The first size counts everything after itself, that is 36 header bytes and the data: 100
    // samples make 400 bytes of data and a size of 436. Format 3 means floating point.
    f << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(3) << u16(1) << u32(16000)
      << u32(16000 * 4) << u16(4) << u16(32) << "data" << u32(bytes);
    f.write(reinterpret_cast<const char*>(response.data()), bytes);
    // The scope ends right after this check and closes the file, so it is complete before the room
    // process opens it.
    if (!f) return false;
  }
  const std::string conf = root_.path() + "/room.conf";
  // stream.capture.sink makes the input listen to what the sink plays instead of looking for a
  // source. Since the output goes to lab_mic as an ordinary stream, the server mixes it with other
  // sound played there.
  std::ofstream(conf) << R"(context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt args = { } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-filter-chain
    args = {
      node.description = "lab room"
      audio.channels = 1
      audio.position = [ MONO ]
      filter.graph = {
        nodes = [ { type = builtin label = convolver name = room config = { filename = ")"
                      << wav << R"(" } } ]
      }
      capture.props = { node.name = "lab_room_in" stream.capture.sink = true target.object = "lab_spk" node.passive = true }
      playback.props = { node.name = "lab_room_out" target.object = "lab_mic" }
    }
  }
]
)";
  if (!room_.start({"pipewire", "-c", conf}, root_.path() + "/room.log")) return false;
  // Both of its ends linked, at most 10 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::string links;
    // The process can be running before its streams are linked, so the link listing is searched
    // instead: for the room's output with lab_mic directly below it, and for a link into
    // lab_room_in.
    if (run("pw-link -l", &links) && links.find("lab_room_out:output_MONO\n  |-> lab_mic") !=
                                         std::string::npos &&
        links.find("|-> lab_room_in") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Fixes the cycle length of the whole graph and not of one stream: 1024 frames at 48 kHz are about
// 21.3 ms.
bool PipewireLab::force_quantum(unsigned frames) {
  return run("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames), nullptr);
}

std::string PipewireLab::logs() const {
  return pipewire_.log() + manager_.log() + pulse_.log() + room_.log();
}

std::unique_ptr<LabStream> LabStream::open(const std::string& pcm, bool capture,
                                           unsigned channels, std::chrono::milliseconds latency,
                                           std::string* error) {
  std::unique_ptr<LabStream> s(new LabStream);
  s->capture_ = capture;
  s->channels_ = channels;
  int err = snd_pcm_open(&s->pcm_, pcm.c_str(),
                         capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
  // The 1 after the rate lets ALSA resample where the device runs at another rate. The latency is
  // passed in microseconds, so 20 ms becomes 20000.
  if (err >= 0)
    err = snd_pcm_set_params(s->pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                             channels, kLabRate, 1,
                             static_cast<unsigned>(latency.count()) * 1000);
  // No thread runs yet at this point. A device that opened but refused the parameters is closed by
  // the destructor when s goes out of scope.
  if (err < 0) {
    *error = snd_strerror(err);
    return nullptr;
  }
  return s;
}

std::unique_ptr<LabStream> LabStream::play(const std::string& pcm, Fill fill, std::string* error,
                                           std::chrono::milliseconds latency) {
  auto s = open(pcm, false, 1, latency, error);
  if (!s) return nullptr;
  s->fill_ = std::move(fill);
  // The thread starts last because run reads fill_ without a lock. It holds a plain pointer, which
  // stays valid because the destructor joins before the object goes.
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

std::unique_ptr<LabStream> LabStream::record(const std::string& pcm, Take take,
                                             std::string* error, unsigned channels,
                                             std::chrono::milliseconds latency) {
  auto s = open(pcm, true, channels, latency, error);
  if (!s) return nullptr;
  s->take_ = std::move(take);
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

// run looks at the flag between blocks, so the join can wait for a read or write to return. The
// device is closed only after that, since the thread uses it until then.
LabStream::~LabStream() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
}

void LabStream::run() {
  // Holds 5 ms for all channels: at 48000 Hz that is 240 frames, or 480 values in stereo.
  std::vector<std::int16_t> block(kLabRate / 200 * channels_);
  while (!stop_.load()) {
    if (capture_) {
      // ALSA counts in frames and the block in single values, hence the division here and the
      // multiplication below. Fewer frames than asked for may arrive, and take_ gets only those.
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_, block.data(), block.size() / channels_);
      if (n < 0) {
        // Makes the device ready again after an overrun or a suspend. Nothing was read, so take_
        // is not called for this round.
        snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        continue;
      }
      take_(std::span<const std::int16_t>(block.data(), static_cast<std::size_t>(n) * channels_));
    } else {
      // Clearing the block each time turns whatever fill_ leaves unwritten into silence instead of
      // a repeat of the last block.
      std::fill(block.begin(), block.end(), 0);
      fill_(block);
      // The block's size is also its number of frames, because play opens a single channel. The
      // device was opened in blocking mode, so this write sets the pace at which fill_ is called.
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, block.data(), block.size());
      if (n < 0) snd_pcm_recover(pcm_, static_cast<int>(n), 1);
    }
  }
}

}  // namespace ostrelid::media::testing
