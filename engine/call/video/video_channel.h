// The per-call end of a call's video. It announces this side's video flags,
// negotiates with the peer who may show video to whom, and moves fragments
// one way and feedback the other.
//
// It deals in plaintext bodies only: next_outbound() hands out one body and
// its packet type for whoever owns the call's video session to seal and
// send, and on_packet() takes a body that session has opened, with the
// packet's counter. The channel never sees keys or sealed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/call/video/packet_type.h"
#include "engine/call/video/share_state.h"
#include "engine/call/video/video_format.h"
#include "engine/call/video/video_receiver.h"
#include "engine/call/video/video_sender.h"

namespace qn::call::video {

// What the call's interface reads after every pump and every video packet.
struct PublishedState {
  std::uint8_t peer_flags = 0;
  bool active = false;
  bool peer_sending = false;
  std::uint32_t rate = 0;
  ShareState share = ShareState::None;
  PeerShareState peer_share = PeerShareState::None;
};

class VideoChannel {
 public:
  struct OwedAck {
    std::uint8_t kind = 0;
    std::uint32_t request_id = 0;
  };

  static constexpr std::size_t kMaxOwedAcks = 8;
  static constexpr std::uint64_t kPeerSilenceMs = 3000;
  static constexpr std::uint64_t kRepeatMs = 250;
  static constexpr std::uint32_t kUnknownPeerStates = 3;

  VideoSender sender;
  VideoReceiver receiver;
  RateController rate;
  bool capable = false;
  bool allowed = false;
  bool want_send = false;
  bool active = false;
  std::uint8_t own_flags = 0;
  bool peer_known = false;
  std::uint8_t peer_flags = 0;
  bool peer_sending = false;
  std::uint64_t peer_last_seen = 0;
  bool state_dirty = false;
  std::uint64_t next_state_at = 0;
  std::uint32_t states_sent = 0;
  std::uint64_t next_report_at = 0;
  std::uint64_t snapshot_bytes = 0;
  std::uint64_t snapshot_at = 0;
  std::uint32_t measured_rate = 0;
  std::uint32_t packets_sent = 0;
  bool peer_state_seen = false;
  std::uint32_t peer_state_counter = 0;
  ShareState share = ShareState::None;
  std::uint32_t ask_id = 0;
  std::uint64_t next_ask_at = 0;
  PeerShareState peer_share = PeerShareState::None;
  bool peer_ask_seen = false;
  std::uint32_t peer_ask_id = 0;
  bool accepted_before = false;
  bool answer_owed = false;
  std::uint64_t next_answer_at = 0;
  std::deque<OwedAck> owed_acks;

  // The call's current local flags; run at every pump.
  void update(std::uint64_t now, bool capable, bool allowed, bool sending);
  // Writes at most one packet body and its type (kPacketVideoControl or
  // kPacketVideoFragment); false when nothing is due.
  bool next_outbound(std::uint64_t now, std::uint8_t* type, std::uint8_t* buffer,
                     std::size_t capacity, std::size_t* length);
  // One opened video packet; `counter` is its 24-bit sealing counter.
  void on_packet(std::uint8_t type, std::uint32_t counter, const std::uint8_t* body,
                 std::size_t length, std::uint64_t now);
  // Our answer to the peer's pending request; false when none is pending.
  bool answer_share(bool accept, std::uint64_t now);
  bool next_frame(std::vector<std::uint8_t>* bytes, FrameInfo* info);
  // Loss of a speech quality report from the peer.
  void on_voice_report(std::uint32_t loss_per_mille, std::uint64_t now);
  bool wants_fast_poll() const;
  PublishedState published() const;

 private:
  void set_active(bool a, std::uint64_t now);
  void peer_stopped();
  void peer_ask_ended();
  void owe_ack(std::uint8_t kind, std::uint32_t id);
  void mark_peer_sending(std::uint64_t now);
  bool peer_can_take_video() const;
  void update_sending(std::uint64_t now);
  bool emit(const Control& c, std::uint8_t* type, std::uint8_t* buffer, std::size_t capacity,
            std::size_t* length);
  bool next_control(std::uint64_t now, std::uint8_t* type, std::uint8_t* buffer,
                    std::size_t capacity, std::size_t* length);
  bool next_feedback(std::uint64_t now, std::uint8_t* type, std::uint8_t* buffer,
                     std::size_t capacity, std::size_t* length);
  void on_control(const Control& c, std::uint32_t counter, std::uint64_t now);
  void on_video_state(const Control& c, std::uint32_t counter, std::uint64_t now);
  void on_share_ask(std::uint32_t id, std::uint64_t now);
  void on_share_answer(const Control& c);
  void on_share_ack(const Control& c);
  void on_fragment(const std::uint8_t* body, std::size_t length, std::uint64_t now);
};

}  // namespace qn::call::video
