/*
 * Records a voice note, encodes it and sends it to a chat. Recorder holds at most one recording:
 * start opens an audio session whose sink gathers samples, and stop takes the recording away,
 * closes the devices and returns samples, a failure or nothing. voice_stop passes the samples
 * through a temporary file on a blocking thread and then to the conversations service. The
 * recorder's mutex guards the recording itself, while a second one guards the buffer shared with
 * the sink. The default encoder refuses all input, so sending a note needs an encoder in the
 * options.
 */
#include "desktop/voice.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/conversations/records.h"
#include "desktop/calls.h"

namespace ostrelid::voice {

using ojson = nlohmann::ordered_json;

std::string VoiceNoteError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "nothing was recorded";
    case Kind::Unsupported:
      return "voice notes are not recorded on this platform yet";
    case Kind::Encoder:
      return "the AAC encoder failed: " + detail;
    case Kind::NotPlayable:
      return "not a playable voice note: " + detail;
    case Kind::Io:
      return detail;
  }
  return detail;
}

// Only Failed and Chat carry a detail: a plain text for the first, the conversation error as JSON
// for the second.
ojson VoiceFailure::json() const {
  ojson record;
  switch (kind) {
    case Kind::InCall:
      record["kind"] = "InCall";
      break;
    case Kind::TooShort:
      record["kind"] = "TooShort";
      break;
    case Kind::Failed:
      record["kind"] = "Failed";
      record["detail"] = text;
      break;
    case Kind::Chat:
      record["kind"] = "Chat";
      record["detail"] = conversations::to_json(chat);
      break;
  }
  return record;
}

namespace {

// The encoder used when none is given. It checks for empty input first, so an empty recording is
// reported as such and not as an unsupported platform.
class Absent final : public Encoder {
 public:
  qn::Result<void, VoiceNoteError> encode(std::span<const std::int16_t> samples,
                                          const std::filesystem::path&) override {
    if (samples.empty()) return qn::fail(VoiceNoteError{VoiceNoteError::Kind::Empty, {}});
    return qn::fail(VoiceNoteError{VoiceNoteError::Kind::Unsupported, {}});
  }
};

// True for an empty string too; is_voice_name fixes the length before it asks.
bool digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

qn::Result<std::vector<std::uint8_t>, VoiceNoteError> read_back(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qn::fail(VoiceNoteError{VoiceNoteError::Kind::Io, std::strerror(errno)});
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Reaching the end of the file is how the read normally finishes, so only bad(), a real read
  // error, counts as failure.
  if (in.bad()) return qn::fail(VoiceNoteError{VoiceNoteError::Kind::Io, "read failed"});
  return bytes;
}

}  // namespace

std::shared_ptr<Encoder> absent_encoder() { return std::make_shared<Absent>(); }

// Accepts names shaped like voice-00000000-000000.m4a: 6 + 8 + 1 + 6 + 4 = 25 characters. The
// length is tested first, which keeps the later positions in range. The digits are not checked as
// a date or time, so 99999999 passes.
bool is_voice_name(std::string_view name) {
  return name.size() == 25 && name.substr(0, 6) == "voice-" && digits(name.substr(6, 8)) &&
         name[14] == '-' && digits(name.substr(15, 6)) && name.substr(21) == ".m4a";
}

std::filesystem::path temp_path() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative count, so it is raised to 0.
  const auto ns = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("ostrelid-voice-" + std::to_string(ns) + ".m4a");
}

// Encodes to a temporary file and reads it back. The file is removed whether or not that worked,
// since a failed encoder may leave part of one; a failed removal is ignored.
qn::Result<std::vector<std::uint8_t>, VoiceFailure> encoded(std::span<const std::int16_t> samples,
                                                            Encoder& encoder) {
  const auto path = temp_path();
  auto written = encoder.encode(samples, path);
  auto bytes = written.ok() ? read_back(path)
                            : qn::Result<std::vector<std::uint8_t>, VoiceNoteError>(
                                  qn::fail(written.error()));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!bytes.ok()) return qn::fail(VoiceFailure::failed(bytes.error().text()));
  return std::move(bytes).value();
}

// Fills in whichever options were left empty, so the other methods can call the clock, the call
// check and the encoder without testing them.
Recorder::Recorder(RecorderOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.call_up) options_.call_up = [] { return calls::call_up(); };
  if (!options_.encoder) options_.encoder = absent_encoder();
}

Recorder::~Recorder() = default;

qn::Result<void, VoiceFailure> Recorder::start() {
  if (options_.call_up()) return qn::fail(VoiceFailure{VoiceFailure::Kind::InCall, {}, {}});
  // Held while the devices open: a second start or a query waits for them.
  std::lock_guard lock(mutex_);
  // A start while already recording succeeds and leaves the running recording as it is.
  if (recording_) return {};
  auto samples = std::make_shared<Samples>();
  // Room is set aside up front, so the sink does not reallocate until the buffer outgrows
  // kRoomSamples.
  samples->samples.reserve(kRoomSamples);
  // Shares ownership of the buffer, so it stays valid for as long as the audio session keeps the
  // sink.
  auto sink = [samples](std::span<const std::int16_t> frame) {
    std::lock_guard guard(samples->mutex);
    // Counts every frame, including those no longer stored. A frame that would pass the limit is
    // dropped whole: with a limit of 10 and frames of 4, the buffer ends at 8.
    ++samples->frames;
    // Stops at exactly kMaxSamples; the session keeps running.
    if (samples->samples.size() + frame.size() <= kMaxSamples)
      samples->samples.insert(samples->samples.end(), frame.begin(), frame.end());
  };
  auto silence = [](std::span<std::int16_t>) {};
  auto session = media::audio::AudioSession::start(std::move(sink), std::move(silence),
                                                   options_.audio);
  if (!session) return qn::fail(VoiceFailure::failed(session.error()));
  // The start time is taken once the devices are open, so the time spent opening them does not
  // count towards the shortest length.
  recording_ = Recording{std::move(session).value(), options_.now(), std::move(samples)};
  return {};
}

bool Recorder::recording() const {
  std::lock_guard lock(mutex_);
  return recording_.has_value();
}

std::size_t Recorder::frames_seen() const {
  // The buffer's pointer is copied under the recorder's lock and the count read under the buffer's
  // own, so the two locks are never held together here.
  std::shared_ptr<Samples> samples;
  {
    std::lock_guard lock(mutex_);
    if (!recording_) return 0;
    samples = recording_->samples;
  }
  std::lock_guard guard(samples->mutex);
  return samples->frames;
}

Stopped Recorder::stop(bool cancel, std::string_view name) {
  std::optional<Recording> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the recording out under the lock means that of two stops only one gets it; the other
    // finds nothing and returns the empty result.
    taken.swap(recording_);
  }
  if (!taken) return std::monostate{};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.now() - taken->started);
  std::vector<std::int16_t> samples;
  {
    std::lock_guard guard(taken->samples->mutex);
    // The sink may still be running, hence the lock; frames that arrive after the swap go into the
    // emptied buffer and are discarded with it.
    samples.swap(taken->samples->samples);
  }
  taken.reset();  // the devices close
  // Cancelling comes before the other checks, so a cancelled recording never reports being too
  // short or badly named.
  if (cancel) return std::monostate{};
  if (elapsed < kShortest) return VoiceFailure{VoiceFailure::Kind::TooShort, {}, {}};
  // By now the recording has been taken and closed, so a refused name does not leave it running.
  if (!is_voice_name(name)) return VoiceFailure::failed("not a voice message's name");
  return samples;
}

runtime::Task<qn::Result<ojson, VoiceFailure>> voice_stop(std::shared_ptr<Recorder> recorder,
                                                          runtime::Runtime& rt, std::string key,
                                                          std::string name, bool cancel,
                                                          ObtainConversations conversations) {
  auto stopped = recorder->stop(cancel, name);
  // Cancelled, or nothing was being recorded: the answer is null, not an error.
  if (std::holds_alternative<std::monostate>(stopped)) co_return ojson(nullptr);
  if (auto* failure = std::get_if<VoiceFailure>(&stopped)) co_return qn::fail(*failure);
  auto samples = std::get<std::vector<std::int16_t>>(std::move(stopped));
  qn::Result<std::vector<std::uint8_t>, VoiceFailure> bytes =
      qn::fail(VoiceFailure::failed("the encoding task failed"));
  try {
    // Capturing by reference works because the coroutine waits here, and its frame keeps the
    // samples and the recorder alive until the task is done.
    bytes = co_await rt.blocking([&] { return encoded(samples, recorder->encoder()); });
  } catch (const std::exception& e) {
    co_return qn::fail(VoiceFailure::failed(e.what()));
  }
  if (!bytes.ok()) co_return qn::fail(bytes.error());
  // The service is asked for only once there are encoded bytes to send, so an encoding failure is
  // reported before any chat failure.
  auto service = co_await conversations();
  if (!service.ok()) co_return qn::fail(VoiceFailure{VoiceFailure::Kind::Chat, {}, service.error()});
  auto sent = co_await service.value()->send_file(std::move(key), std::move(bytes).value(),
                                                  std::move(name));
  if (!sent.ok()) co_return qn::fail(VoiceFailure{VoiceFailure::Kind::Chat, {}, sent.error()});
  co_return conversations::line_json(sent.value());
}

}  // namespace ostrelid::voice
