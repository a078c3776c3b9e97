// One call of the engine from the moment a transport is handed to it until
// the peers have said goodbye: the handshake, then a media loop that ticks
// once per packet's worth of 20 ms frames. It owns the transport, the packet
// sessions and every per-call component, and runs on a thread of its own.
// Other threads reach it only through atomics, the audio frame rings and
// three locks (text, video, peer information) that are never held together
// and never across a seal or a send.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/call/call_state.h"
#include "engine/call/chat.h"
#include "engine/call/frame_ring.h"
#include "engine/call/packet_type.h"
#include "engine/call/video/video_channel.h"
#include "engine/crypto/rsa.h"
#include "engine/crypto/session.h"
#include "engine/net/clock.h"
#include "engine/net/transport.h"

namespace qn::call {

class VoiceCall {
 public:
  struct Config {
    std::int32_t frames_per_packet = 1;
    std::int32_t jitter_depth = 3;
    bool check_peer = false;
    std::array<std::uint8_t, 32> expected_fingerprint{};
    std::int32_t lost_timeout_ms = 10000;
    std::int32_t answer_timeout_ms = 0;
    bool quality_reports = true;
    bool video_enabled = true;
    bool pq_upgrade = true;
  };

  struct Counters {
    std::uint32_t packets_sent = 0;
    std::uint32_t packets_received = 0;
    std::uint32_t frames_concealed = 0;
  };

  VoiceCall();
  ~VoiceCall();
  VoiceCall(const VoiceCall&) = delete;
  VoiceCall& operator=(const VoiceCall&) = delete;

  // start takes the transport, the role and the key the handshake signs
  // with (the caller keeps it alive for the call's life), and sets Started.
  void start(std::unique_ptr<net::Transport> transport, crypto::Role role,
             const crypto::RsaPrivateKey& key, const Config& config);
  // set_clock lends the call (its handshake and media loop) another clock
  // than the engine's; before run only.
  void set_clock(net::Clock* clock) { clock_ = clock; }

  // run: the handshake and the media loop on the calling thread, once.
  void run();
  void hangup() { hangup_requested_.store(true); }
  void abandon();

  CallState state() const { return static_cast<CallState>(state_.load()); }
  std::int32_t state_value() const { return state_.load(); }
  const Config& config() const { return config_; }
  Counters counters() const;
  bool post_quantum() const { return post_quantum_.load(); }
  // Why the call failed; empty unless it did.
  std::string error_text() const;
  std::string verification_words() const;
  // peer_fingerprint: false until the handshake has proved the peer.
  bool peer_fingerprint(std::uint8_t out[32]) const;
  std::string peer_display() const;

  // Audio side (any one thread each; the rings need no lock).
  void set_wide_audio(bool on) { wide_audio_.store(on); }
  void set_high_allowed(bool on) { high_allowed_.store(on); }
  void submit_capture_wide(const std::int16_t* frame) { capture_wide_.write(frame); }
  bool fill_playback_wide(std::int16_t* out) { return playback_wide_.read(out); }
  std::uint8_t send_mode() const { return send_mode_.load(); }
  std::uint8_t receive_mode() const { return receive_mode_.load(); }
  // The narrowband hand-off; nothing in the C interface reaches it.
  NarrowFrameRing& capture_narrow() { return capture_narrow_; }
  NarrowFrameRing& playback_narrow() { return playback_narrow_; }
  std::uint32_t reports_sent() const { return reports_sent_.load(); }

  // Texts inside the call.
  std::uint64_t send_text(std::string_view text);
  bool next_text(TextMessage* out);
  bool text_delivered(std::uint64_t id) const;
  std::vector<std::uint64_t> take_failed_text();

  // Video control; flags are read by the next video pass.
  void set_video_capable(bool on) { video_capable_.store(on); }
  void set_video_allowed(bool on) { video_allowed_.store(on); }
  void set_video_sending(bool on) { video_sending_.store(on); }
  std::uint8_t video_peer() const { return peer_video_.load(); }
  bool video_active() const { return video_active_.load(); }
  bool video_peer_sending() const { return peer_sending_.load(); }
  std::uint8_t video_share() const { return share_.load(); }
  std::uint8_t video_peer_share() const { return peer_share_.load(); }
  bool answer_video_share(bool yes);
  bool next_video_frame(std::vector<std::uint8_t>* bytes, video::FrameInfo* info);

 private:
  class MediaLoop;
  friend class MediaLoop;

  net::Clock& clock() { return clock_ != nullptr ? *clock_ : net::engine_clock(); }
  std::uint64_t now() { return clock().now_ms(); }
  void run_call();
  void fail(const std::string& text);
  void publish_video(const video::PublishedState& s);

  // Set before run, read by the call's thread.
  std::unique_ptr<net::Transport> transport_;
  crypto::Role role_ = crypto::Role::kCaller;
  const crypto::RsaPrivateKey* key_ = nullptr;
  Config config_;
  net::Clock* clock_ = nullptr;
  // Shared with other threads: flags and counters, the frame rings, and
  // three locked areas (texts, video, peer information).
  std::atomic<std::int32_t> state_{0};
  std::atomic<bool> hangup_requested_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> proved_{false};
  std::atomic<std::uint32_t> packets_sent_{0};
  std::atomic<std::uint32_t> packets_received_{0};
  std::atomic<std::uint32_t> frames_concealed_{0};
  std::atomic<bool> post_quantum_{false};
  std::atomic<bool> wide_audio_{false};
  std::atomic<bool> high_allowed_{false};
  std::atomic<std::uint8_t> send_mode_{0};
  std::atomic<std::uint8_t> receive_mode_{0};
  std::atomic<std::uint32_t> reports_sent_{0};
  NarrowFrameRing capture_narrow_;
  NarrowFrameRing playback_narrow_;
  WideFrameRing capture_wide_;
  WideFrameRing playback_wide_;
  std::atomic<bool> video_capable_{false};
  std::atomic<bool> video_allowed_{false};
  std::atomic<bool> video_sending_{false};
  std::atomic<std::uint8_t> peer_video_{0};
  std::atomic<bool> video_active_{false};
  std::atomic<bool> peer_sending_{false};
  std::atomic<std::uint8_t> share_{0};
  std::atomic<std::uint8_t> peer_share_{0};
  std::mutex video_lock_;
  video::VideoChannel video_;
  mutable std::mutex chat_lock_;
  ChatChannel chat_;
  mutable std::mutex info_lock_;
  std::string error_text_;
  std::string words_;
  std::string peer_display_;
  std::array<std::uint8_t, 32> peer_fingerprint_{};
};

}  // namespace qn::call
