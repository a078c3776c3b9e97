/*
 * Takes one call from start() through the handshake and the media loop to Ended or Failed, all on
 * the thread that calls run(). start() must come first, as run_call() fails without a transport
 * and a key. Results are stored before the flag or state that announces them, so another thread
 * that sees the flag finds the data in place. Accessors for text and peer data return copies made
 * under the matching lock.
 */
#include "engine/call/voice_call.h"

#include <algorithm>
#include <cstring>

#include "engine/call/handshake.h"
#include "engine/call/media_loop.h"
#include "engine/crypto/random.h"
#include "engine/id/fingerprint.h"

namespace qn::call {

VoiceCall::VoiceCall() = default;
VoiceCall::~VoiceCall() = default;

void VoiceCall::start(std::unique_ptr<net::Transport> transport, crypto::Role role,
                      const crypto::RsaPrivateKey& key, const Config& config) {
  transport_ = std::move(transport);
  role_ = role;
  key_ = &key;
  config_ = config;
  config_.frames_per_packet = std::clamp(config_.frames_per_packet, 1, kMaxFramesPerPacket);
  config_.lost_timeout_ms = std::max(config_.lost_timeout_ms, 1000);
  // Stored last, so a thread that sees Started also sees the settings above.
  state_.store(static_cast<std::int32_t>(CallState::Started));
}

void VoiceCall::abandon() {
  // Set before the hangup request, so whoever sees the request made here also sees that the call
  // was abandoned.
  abandoned_.store(true);
  hangup_requested_.store(true);
}

void VoiceCall::fail(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(info_lock_);
    error_text_ = text;
  }
  // A call that ended cleanly stays ended.
  std::int32_t current = state_.load();
  // A failed exchange reloads `current`, so each round tests again for Ended.
  while (current != static_cast<std::int32_t>(CallState::Ended) &&
         !state_.compare_exchange_weak(current, static_cast<std::int32_t>(CallState::Failed))) {
  }
}

VoiceCall::Counters VoiceCall::counters() const {
  // Three separate loads, not one snapshot; the counts may be from slightly different moments.
  return {packets_sent_.load(), packets_received_.load(), frames_concealed_.load()};
}

std::string VoiceCall::error_text() const {
  std::lock_guard<std::mutex> lock(info_lock_);
  return error_text_;
}

std::string VoiceCall::verification_words() const {
  std::lock_guard<std::mutex> lock(info_lock_);
  return words_;
}

std::string VoiceCall::peer_display() const {
  std::lock_guard<std::mutex> lock(info_lock_);
  return peer_display_;
}

bool VoiceCall::peer_fingerprint(std::uint8_t out[32]) const {
  // proved_ is set after the fingerprint is stored. On false, `out` is left untouched.
  if (!proved_.load()) return false;
  std::lock_guard<std::mutex> lock(info_lock_);
  std::memcpy(out, peer_fingerprint_.data(), peer_fingerprint_.size());
  return true;
}

std::uint64_t VoiceCall::send_text(std::string_view text) {
  std::uint64_t t = now();
  std::lock_guard<std::mutex> lock(chat_lock_);
  return chat_.send(text, t);
}

bool VoiceCall::next_text(TextMessage* out) {
  std::lock_guard<std::mutex> lock(chat_lock_);
  return chat_.next_received(out);
}

bool VoiceCall::text_delivered(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(chat_lock_);
  return chat_.delivered(id);
}

std::vector<std::uint64_t> VoiceCall::take_failed_text() {
  std::lock_guard<std::mutex> lock(chat_lock_);
  return chat_.take_failed();
}

void VoiceCall::publish_video(const video::PublishedState& s) {
  peer_video_.store(s.peer_flags);
  video_active_.store(s.active);
  peer_sending_.store(s.peer_sending);
  share_.store(static_cast<std::uint8_t>(s.share));
  peer_share_.store(static_cast<std::uint8_t>(s.peer_share));
}

bool VoiceCall::answer_video_share(bool yes) {
  std::uint64_t t = now();
  std::lock_guard<std::mutex> lock(video_lock_);
  bool answered = video_.answer_share(yes, t);
  // Published at once, so a caller polling video_peer_share() need not wait for the next
  // publish_video().
  peer_share_.store(static_cast<std::uint8_t>(video_.published().peer_share));
  return answered;
}

bool VoiceCall::next_video_frame(std::vector<std::uint8_t>* bytes, video::FrameInfo* info) {
  std::lock_guard<std::mutex> lock(video_lock_);
  return video_.next_frame(bytes, info);
}

void VoiceCall::run() {
  try {
    run_call();
  } catch (...) {
    try {
      // Building or copying the text can itself throw; the inner handler then sets the state
      // alone, so no exception leaves the call's thread.
      fail("the call stopped on an internal error");
    } catch (...) {
      state_.store(static_cast<std::int32_t>(CallState::Failed));
    }
  }
}

void VoiceCall::run_call() {
  if (!transport_ || key_ == nullptr) {
    fail("call was not started");
    return;
  }
  state_.store(static_cast<std::int32_t>(CallState::Handshaking));
  // Created before the handshake, which works on the session the loop owns.
  auto loop = std::make_unique<MediaLoop>(*this);
  auto result = std::make_unique<HandshakeResult>();
  HandshakeOptions options;
  options.cancel = &hangup_requested_;
  options.expected_fingerprint = config_.check_peer ? config_.expected_fingerprint.data() : nullptr;
  options.answer_timeout_ms = config_.answer_timeout_ms;
  options.clock = &clock();
  std::string error;
  if (!perform_handshake(*transport_, role_, *key_, loop->session(), *result, error, options)) {
    // This path returns before the wipe further down, so the sas is cleared here.
    crypto::secure_zero(result->sas, sizeof result->sas);
    if (result->peer_mismatch) {
      fail("the peer is not who we called: expected " +
           id::Fingerprint(config_.expected_fingerprint.data()).to_display() + ", got " +
           id::Fingerprint(result->peer_fingerprint).to_display());
    } else {
      fail(error);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(info_lock_);
    id::Fingerprint peer(result->peer_fingerprint);
    peer_display_ = peer.to_display();
    std::memcpy(peer_fingerprint_.data(), result->peer_fingerprint, 32);
    words_ = id::words_from_bytes(result->sas, sizeof result->sas);
  }
  // Comes before InCall, so a thread that sees InCall can already fetch the fingerprint and words.
  proved_.store(true);
  state_.store(static_cast<std::int32_t>(CallState::InCall));
  loop->begin(*result);
  // begin() must have taken what it needs by now. The wipe overwrites the raw object, so
  // HandshakeResult must stay plain data: a std::string member would be destroyed with zeroed
  // internals.
  crypto::secure_zero(result.get(), sizeof *result);  // the sas and the early packet
  result.reset();
  loop->run();
  loop.reset();
  // Cleared only once the loop is gone, so it cannot publish old video state over these values.
  video_active_.store(false);
  peer_sending_.store(false);
  share_.store(0);
  peer_share_.store(0);
  std::int32_t in_call = static_cast<std::int32_t>(CallState::InCall);
  // Moves only from InCall, so a failure recorded during the loop stays Failed.
  state_.compare_exchange_strong(in_call, static_cast<std::int32_t>(CallState::Ended));
}

}  // namespace qn::call
