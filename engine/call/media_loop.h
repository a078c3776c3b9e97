// The media loop of a VoiceCall: each pass runs the tick when it is due
// (speech or goodbye, texts, upgrade, report, playout), pumps video, waits
// for one datagram no longer than the next tick, and dispatches it. Private
// to the call; it reads and writes the call's fields on the call's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/call/handshake.h"
#include "engine/call/voice_call.h"

namespace qn::call {

class VoiceCall::MediaLoop {
 public:
  MediaLoop(VoiceCall& call, const HandshakeResult& handshake);
  // Wipes the buffers that held plaintext.
  ~MediaLoop();
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;
  void run();

 private:
  enum class Next { Go, Leave };

  Next pass();
  Next tick();
  Next switching_path();
  Next narrow_path();
  void goodbye();
  Next send_speech(net::PacketType type, const std::uint8_t* body, std::size_t length);
  Next texts();
  void upgrade();
  void report();
  void playout();
  void play_narrow();
  void play_wide();
  void conceal_wide(std::uint8_t mode, std::int16_t* out);
  Next receive();
  void dispatch_video(std::size_t length);
  void dispatch(std::size_t length);
  void on_quality_report(std::size_t length);
  void after_open();
  Next endings();
  bool pump_video();
  bool hanging_up() const { return c_.hangup_requested_.load(); }
  // send_sealed seals body under the call session and sends it; false when
  // either step failed (sealed tells which).
  bool send_sealed(net::PacketType type, const std::uint8_t* body, std::size_t length,
                   bool* sealed = nullptr);
  crypto::Session* video_or_null() { return c_.video_ready_.load() ? &c_.video_session_ : nullptr; }

  VoiceCall& c_;
  const int n_;            // frames per packet
  const std::uint64_t t_;  // tick length in ms
  std::uint64_t now_ = 0;
  std::uint64_t next_tick_ = 0;
  std::uint64_t last_receive_ = 0;
  std::uint64_t next_report_ = 0;
  std::uint64_t next_confirm_ = 0;
  std::uint64_t first_bye_ = 0;
  std::uint64_t last_bye_ = 0;
  bool bye_sent_ = false;
  bool peer_bye_ = false;
  bool wide_path_ = false;
  bool typed_pop_ = false;
  bool primed_ = false;
  bool last_wide_ = false;
  bool report_seen_ = false;
  bool pumping_ = false;
  bool fast_ = false;
  bool pending_ = false;
  std::size_t pending_length_ = 0;

  // Buffers allocated once for the whole loop.
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> text_body_;
  std::vector<std::uint8_t> text_sealed_;
  std::vector<std::uint8_t> upgrade_body_;
  std::vector<std::uint8_t> upgrade_sealed_;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> opened_;
  std::vector<std::uint8_t> video_sealed_;
  std::int16_t wide_pcm_[320] = {};
  std::int16_t narrow_pcm_[160] = {};
  std::uint8_t frame_[JitterBuffer::kMaxFrame] = {};
  std::uint8_t wide_payload_[kWideFrameBytes] = {};
};

}  // namespace qn::call
