// The core's handle on an engine call: makes it (dial or answer over UDP,
// or over an ICE agent), runs it on a thread of its own, feeds and reads
// its audio, texts and video, and hangs up, joins and frees it when dropped. One Call is shared
// by its users (std::shared_ptr); only start needs exclusive access.
//
// A live Call also carries file transfers as in-call texts: send,
// delivered, next_failed and live are the transfer pump's four operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/result.h"
#include "engine/call/call_state.h"
#include "engine/call/video/share_state.h"
#include "engine_binding/error.h"
#include "engine_binding/ice.h"
#include "engine_binding/identity.h"

struct qn_call;

namespace qn::call {

using error::Error;

struct Counters {
  std::int32_t packets_sent = 0;
  std::int32_t packets_received = 0;
  std::int32_t frames_concealed = 0;
};

using video::PeerShareState;
using video::ShareState;

struct VideoFrame {
  std::vector<std::uint8_t> bytes;  // at most 512 KiB
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  bool keyframe = false;
  std::uint8_t aux_bits = 0;
};

inline constexpr std::size_t kWideFrameSamples = 320;
inline constexpr std::size_t kVideoBufferBytes = 524288;

class Call {
 public:
  static Result<Call, Error> dial(const identity::Identity& identity, std::string_view host,
                                  std::uint16_t port,
                                  const std::optional<identity::Fingerprint>& expected);
  static Result<Call, Error> answer(const identity::Identity& identity, std::uint16_t port);
  static Result<Call, Error> answer_ex(const identity::Identity& identity, std::uint16_t port,
                                       std::int32_t answer_timeout_ms);
  // over_ice makes the call over the pair that ice's checks selected (-8
  // when none is); the call keeps the agent after ice is dropped.
  static Result<Call, Error> over_ice(const identity::Identity& identity, const ice::Ice& ice,
                                      bool controlling,
                                      const std::optional<identity::Fingerprint>& expected);

  Call(Call&& other) noexcept;
  Call& operator=(Call&& other) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Hangs up, waits for the call's thread and frees the call.
  ~Call();

  // start runs the call on a new thread; nothing when it already runs.
  void start();
  CallState state() const;
  void hangup() const;
  void abandon() const;

  std::string verification_words() const;
  std::optional<identity::Fingerprint> peer() const;

  void set_wide_audio(bool on) const;
  void set_high_allowed(bool on) const;
  void submit_capture_wide(std::span<const std::int16_t, kWideFrameSamples> frame) const;
  // fill_playback_wide: true when a frame was played into out, false when
  // it was filled with silence.
  bool fill_playback_wide(std::span<std::int16_t, kWideFrameSamples> out) const;
  bool send_mode() const;
  bool receive_mode() const;

  Result<std::uint64_t, Error> send_text(std::string_view text) const;
  std::optional<std::string> next_text() const;
  bool text_delivered(std::uint64_t id) const;
  std::optional<std::uint64_t> next_failed_text() const;

  Counters counters() const;
  bool post_quantum() const;

  void video_set_capable(bool on) const;
  void video_set_allowed(bool on) const;
  void video_set_sending(bool on) const;
  std::uint8_t video_peer() const;
  bool video_active() const;
  bool video_peer_sending() const;
  ShareState video_share() const;
  PeerShareState video_peer_share() const;
  Result<void, Error> video_answer_share(bool yes) const;
  // video_next takes the next received frame through buffer, which the
  // caller keeps between calls.
  std::optional<VideoFrame> video_next(std::vector<std::uint8_t>& buffer) const;

  // The transfer carrier.
  std::optional<std::uint64_t> send(std::string_view frame) const;
  bool delivered(std::uint64_t id) const;
  std::optional<std::uint64_t> next_failed() const;
  bool live() const;

 private:
  explicit Call(qn_call* handle) : handle_(handle) {}
  void release();

  qn_call* handle_ = nullptr;
  std::optional<std::thread> thread_;
};

}  // namespace qn::call
