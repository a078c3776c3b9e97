// The media loop of a VoiceCall: each pass runs the tick when it is due
// (speech or goodbye, texts, upgrade, report, playout), pumps video, waits
// for one datagram no longer than the next tick, and dispatches it. Private
// to the call. It owns everything that only the call's thread uses (the
// packet sessions, codecs, jitter buffer, quality controller, upgrade) and
// reaches the call only for what other threads share: atomics, the frame
// rings and the three locked areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/call/handshake.h"
#include "engine/call/jitter_buffer.h"
#include "engine/call/pq_upgrade.h"
#include "engine/call/quality.h"
#include "engine/call/voice_call.h"
#include "engine/codec/g722.h"
#include "engine/codec/lpc.h"
#include "engine/codec/resampler.h"
#include "engine/crypto/session.h"

namespace qn::call {

class VoiceCall::MediaLoop {
 public:
  explicit MediaLoop(VoiceCall& call);
  // Wipes the buffers that held plaintext.
  ~MediaLoop();
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  // The session the handshake keys.
  crypto::Session& session() { return session_; }
  // begin, once the handshake has keyed the session: the video session, the
  // upgrade, the loop's clocks and the packet that reached the callee while
  // it lingered (copied: the caller may wipe the result afterwards).
  void begin(const HandshakeResult& handshake);
  // run: the loop until the call has ended or failed.
  void run();

 private:
  enum class Next { Go, Leave };
  // The goodbye is a phase of its own: once hung up (here or by the peer)
  // the loop says Bye until the peer's Bye or the goodbye limit, then stops.
  enum class Phase { Talking, SayingGoodbye, Done };

  Next pass();
  Next tick();
  void switching_path();
  void narrow_path();
  void goodbye();
  void texts();
  void upgrade();
  void confirm_upgrade(bool tick);
  void report();
  void playout();
  void play_narrow();
  void play_wide();
  void conceal_wide(std::uint8_t mode, std::int16_t* out);
  Next receive();
  void dispatch_video(std::size_t length);
  void dispatch(std::size_t length);
  void on_quality_report(std::size_t length);
  Next endings();
  bool pump_video();
  bool hanging_up() const { return c_.hangup_requested_.load(); }
  bool talking() const { return phase_ == Phase::Talking; }
  // send is the outbox: it seals body under the call session (or the video
  // session) and sends it. A packet that cannot be sealed (its session's
  // counter is spent) or sent (the network is gone) fails the call while it
  // talks and ends the goodbye while it says it; a spent video session
  // only stops the video.
  bool send(net::PacketType type, const std::uint8_t* body, std::size_t length, bool video = false);
  crypto::Session* video_or_null() { return video_ready_ ? &video_session_ : nullptr; }

  VoiceCall& c_;
  const int n_;            // frames per packet
  const std::uint64_t t_;  // tick length in ms

  crypto::Session session_;
  crypto::Session video_session_;
  bool video_ready_ = false;
  codec::Encoder encoder_;
  codec::Decoder decoder_;
  codec::WideEncoder wide_encoder_;
  codec::WideDecoder wide_decoder_;
  codec::Decimator decimator_;
  codec::Interpolator interpolator_;
  JitterBuffer jitter_;
  PqUpgrade pq_;
  quality::QualityController controller_;
  quality::ReceiveWindow window_;

  Phase phase_ = Phase::Talking;
  std::uint64_t now_ = 0;
  std::uint64_t next_tick_ = 0;
  std::uint64_t last_receive_ = 0;
  std::uint64_t next_report_ = 0;
  std::uint64_t first_bye_ = 0;
  std::uint64_t last_bye_ = 0;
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
  std::vector<std::uint8_t> text_body_;
  std::vector<std::uint8_t> upgrade_body_;
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> opened_;
  std::vector<std::uint8_t> video_staging_;
  std::int16_t wide_pcm_[320] = {};
  std::int16_t narrow_pcm_[160] = {};
  std::uint8_t frame_[JitterBuffer::kMaxFrame] = {};
  std::uint8_t wide_payload_[kWideFrameBytes] = {};
};

}  // namespace qn::call
