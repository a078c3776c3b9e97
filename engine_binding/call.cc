/*
 * Wraps one engine call handle as a movable C++ object. The static makers turn C++ arguments into
 * C ones, ask the engine for a handle and return either a Call that owns it or an Error with the
 * status. start runs the engine's loop on a thread held beside the handle, and the other methods
 * reach the same handle to steer the call, move audio, texts and video, or read its state. Every
 * ending goes through release, which hangs up, joins and frees in that order.
 */
#include "engine_binding/call.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::call {

namespace {

// The result is always a failure: the makers return it with the status that stopped them.
Result<Call, Error> made(qn_status status) { return fail(Error(status)); }

}  // namespace

Result<Call, Error> Call::dial(const identity::Identity& identity, std::string_view host,
                               std::uint16_t port,
                               const std::optional<identity::Fingerprint>& expected) {
  // The host is refused here, before the engine is asked, when it cannot be passed as a C string.
  auto c_host = text::c_argument(host);
  if (!c_host) return made(QN_ERR_INVALID_ARGUMENT);
  qn_call* handle = nullptr;
  // A null pointer tells the engine that the caller named no expected fingerprint.
  const std::uint8_t* fp = expected ? expected->bytes().data() : nullptr;
  qn_status s = qn_call_dial(identity.handle(), c_host->c_str(), port, fp, &handle);
  if (s != QN_OK) return made(s);
  return Call(handle);
}

Result<Call, Error> Call::answer(const identity::Identity& identity, std::uint16_t port) {
  return answer_ex(identity, port, 0);
}

Result<Call, Error> Call::answer_ex(const identity::Identity& identity, std::uint16_t port,
                                    std::int32_t answer_timeout_ms) {
  qn_call* handle = nullptr;
  qn_status s = qn_call_answer_ex(identity.handle(), port, answer_timeout_ms, &handle);
  if (s != QN_OK) return made(s);
  return Call(handle);
}

Result<Call, Error> Call::over_ice(const identity::Identity& identity, const ice::Ice& ice,
                                   bool controlling,
                                   const std::optional<identity::Fingerprint>& expected) {
  qn_call* handle = nullptr;
  const std::uint8_t* fp = expected ? expected->bytes().data() : nullptr;
  qn_status s = qn_call_over_ice(identity.handle(), ice.handle(), controlling ? 1 : 0, fp, &handle);
  if (s != QN_OK) return made(s);
  return Call(handle);
}

Call::Call(Call&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), thread_(std::move(other.thread_)) {
  // Moving an optional leaves the source engaged around an empty std::thread, so it is reset to
  // make other hold no thread at all.
  other.thread_.reset();
}

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The call held until now must end first: its handle would otherwise be lost, and assigning
    // over a joinable std::thread terminates the program.
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

Call::~Call() { release(); }

void Call::release() {
  // A moved-from or already released Call has a null handle and nothing to end.
  if (handle_ == nullptr) return;
  // The hangup precedes the join so that the wait is for a call already told to end. The free
  // comes last because the thread uses the handle until qn_call_run returns. A call that was never
  // started skips the join.
  qn_call_hangup(handle_);
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  qn_call_free(handle_);
  handle_ = nullptr;
}

void Call::start() {
  // thread_ stays set after the loop has returned, so a Call runs at most once; a second start
  // does nothing.
  if (thread_ || handle_ == nullptr) return;
  try {
    // The lambda captures the handle and not this, so the Call object may be moved while its
    // thread runs.
    thread_.emplace([h = handle_] { qn_call_run(h); });
  } catch (const std::system_error&) {
    // A failed emplace leaves thread_ empty, so the Call holds no thread and release has none to
    // join.
    throw std::logic_error("failed to spawn thread");
  }
}

CallState Call::state() const {
  std::int32_t s = qn_call_get_state(handle_);
  // The range is checked before the cast so that no value outside the enum gets out: 3 is cast as
  // it is, while 7 or a negative status reads as Failed.
  return s >= 0 && s <= 4 ? static_cast<CallState>(s) : CallState::Failed;
}

void Call::hangup() const { qn_call_hangup(handle_); }
void Call::abandon() const { qn_call_abandon(handle_); }

std::string Call::verification_words() const {
  auto words = text::read_c_string([this](char* buffer, std::int32_t capacity) {
    return qn_call_verification_words(handle_, buffer, capacity);
  });
  // A failed read gives an empty text, not an error.
  return words.value_or(std::string());
}

std::optional<identity::Fingerprint> Call::peer() const {
  std::array<std::uint8_t, identity::Fingerprint::kSize> fp{};
  // fp is wrapped only on success, so the zero fill is not mistaken for a peer's fingerprint.
  if (qn_call_peer_fingerprint(handle_, fp.data()) != QN_OK) return std::nullopt;
  return identity::Fingerprint(fp);
}

void Call::set_wide_audio(bool on) const { qn_call_set_wide_audio(handle_, on ? 1 : 0); }
void Call::set_high_allowed(bool on) const { qn_call_set_high_allowed(handle_, on ? 1 : 0); }

void Call::submit_capture_wide(std::span<const std::int16_t, kWideFrameSamples> frame) const {
  // No length is passed: the span's type already fixes it at kWideFrameSamples.
  qn_call_submit_capture_wide(handle_, frame.data());
}

bool Call::fill_playback_wide(std::span<std::int16_t, kWideFrameSamples> out) const {
  // Only 1 counts as true, so a negative status reads as false here and in the other yes-or-no
  // getters that compare with 1.
  return qn_call_fill_playback_wide(handle_, out.data()) == 1;
}

bool Call::send_mode() const { return qn_call_send_mode(handle_) == 1; }
bool Call::receive_mode() const { return qn_call_receive_mode(handle_) == 1; }

Result<std::uint64_t, Error> Call::send_text(std::string_view text) const {
  auto c_text = text::c_argument(text);
  if (!c_text) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  std::uint64_t id = 0;
  qn_status s = qn_call_send_text(handle_, c_text->c_str(), &id);
  if (s != QN_OK) return fail(Error(s));
  return id;
}

std::optional<std::string> Call::next_text() const {
  // One byte more than the longest text, for the terminating zero.
  char buffer[QN_CALL_TEXT_MAX + 1];
  std::int32_t n = qn_call_next_text(handle_, buffer, sizeof buffer);
  // A negative n means there is no text to hand out; 0 is a text of its own and gives an empty
  // string.
  if (n < 0) return std::nullopt;
  // The clamp keeps the view inside buffer if n exceeds what fits: an n of QN_CALL_TEXT_MAX + 5
  // still reads QN_CALL_TEXT_MAX bytes.
  std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), QN_CALL_TEXT_MAX);
  return text::utf8_lossy(std::string_view(buffer, length));
}

bool Call::text_delivered(std::uint64_t id) const {
  return qn_call_text_delivered(handle_, id) == 1;
}

std::optional<std::uint64_t> Call::next_failed_text() const {
  std::uint64_t id = qn_call_next_failed_text(handle_);
  // The id 0 stands for no failed text.
  if (id == 0) return std::nullopt;
  return id;
}

Counters Call::counters() const {
  return {qn_call_packets_sent(handle_), qn_call_packets_received(handle_),
          qn_call_frames_concealed(handle_)};
}

bool Call::post_quantum() const { return qn_call_post_quantum(handle_) == 1; }

void Call::video_set_capable(bool on) const { qn_call_video_set_capable(handle_, on ? 1 : 0); }
void Call::video_set_allowed(bool on) const { qn_call_video_set_allowed(handle_, on ? 1 : 0); }
void Call::video_set_sending(bool on) const { qn_call_video_set_sending(handle_, on ? 1 : 0); }

std::uint8_t Call::video_peer() const {
  return static_cast<std::uint8_t>(qn_call_video_peer(handle_));
}

bool Call::video_active() const { return qn_call_video_active(handle_) == 1; }
bool Call::video_peer_sending() const { return qn_call_video_peer_sending(handle_) == 1; }

ShareState Call::video_share() const {
  std::int32_t v = qn_call_video_share(handle_);
  return v >= 0 && v <= 4 ? static_cast<ShareState>(v) : ShareState::None;
}

PeerShareState Call::video_peer_share() const {
  std::int32_t v = qn_call_video_peer_share(handle_);
  return v >= 0 && v <= 3 ? static_cast<PeerShareState>(v) : PeerShareState::None;
}

Result<void, Error> Call::video_answer_share(bool yes) const {
  qn_status s = qn_call_video_answer_share(handle_, yes ? 1 : 0);
  if (s != QN_OK) return fail(Error(s));
  return {};
}

std::optional<VideoFrame> Call::video_next(std::vector<std::uint8_t>& buffer) const {
  // A buffer kept from the last call already has this size, so only the first call has to
  // allocate.
  buffer.resize(kVideoBufferBytes);
  std::uint8_t record[16];
  std::int32_t n =
      qn_call_video_next(handle_, buffer.data(), static_cast<std::int32_t>(buffer.size()), record);
  if (n <= 0) return std::nullopt;
  std::uint32_t fields[4];
  // The 16 bytes hold four 32-bit values in the machine's own byte order. They are copied because
  // a byte array need not be aligned for them.
  std::memcpy(fields, record, sizeof fields);
  VideoFrame frame;
  // The frame gets its own copy of the n bytes in use, which leaves buffer free for the next call.
  frame.bytes.assign(buffer.begin(), buffer.begin() + n);
  frame.frame_id = fields[0];
  frame.timestamp = fields[1];
  frame.keyframe = fields[2] != 0;
  frame.aux_bits = static_cast<std::uint8_t>(fields[3]);
  return frame;
}

// The reason for a failure is dropped here: the carrier learns only that no id was given.
std::optional<std::uint64_t> Call::send(std::string_view frame) const {
  auto id = send_text(frame);
  if (!id) return std::nullopt;
  return *id;
}

bool Call::delivered(std::uint64_t id) const { return text_delivered(id); }

std::optional<std::uint64_t> Call::next_failed() const { return next_failed_text(); }

bool Call::live() const { return state() == CallState::InCall; }

}  // namespace qn::call
