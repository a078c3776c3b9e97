/*
 * Runs one side of a video call in both directions: it offers and sends video, and accepts,
 * reassembles and reports on the peer's. update() has to be called regularly, since it derives the
 * flags, starts and stops sending and runs the timeouts. on_packet() takes in what arrives, mostly
 * by setting state and noting replies that are owed, and next_outbound() later hands these out,
 * one packet per call. Video flows only after a handshake of ask and answer, each repeated until
 * acknowledged.
 */
#include "engine/call/video/video_channel.h"

#include <algorithm>
#include <limits>

namespace qn::call::video {
namespace {

constexpr std::uint8_t kAskFlags = kFlagCapable | kFlagAllowed | kFlagPresent;
constexpr std::uint8_t kTakeFlags = kFlagCapable | kFlagAllowed;
constexpr std::uint64_t kStateEveryMs = 2000;
constexpr std::uint64_t kStateEveryUnknownMs = 1000;
constexpr std::uint64_t kReportEveryMs = 1000;
constexpr std::uint32_t kCounterMask = 0xFFFFFF;
constexpr std::uint32_t kCounterHalf = 0x7FFFFF;

bool has(std::uint8_t flags, std::uint8_t bits) { return (flags & bits) == bits; }

// Serial-number comparison of 24-bit sealing counters.
bool counter_newer(std::uint32_t counter, std::uint32_t than) {
  // Works across the wrap: 1 compared with 0xFFFFFF gives a distance of 2, so it is newer. A
  // distance of 0 or above 0x7FFFFF is not.
  std::uint32_t d = (counter - than) & kCounterMask;
  return d >= 1 && d <= kCounterHalf;
}

}  // namespace

void VideoChannel::update(std::uint64_t now, bool is_capable, bool is_allowed, bool sending) {
  capable = is_capable;
  allowed = is_allowed && is_capable;
  want_send = allowed && sending;
  // Losing the capability ends both directions and drops owed acknowledgements, while what is
  // known of the peer, including an earlier accept, is kept.
  if (!capable) {
    own_flags = 0;
    if (active) set_active(false, now);
    if (peer_sending) peer_stopped();
    share = ShareState::None;
    peer_ask_ended();
    owed_acks.clear();
    return;
  }
  std::uint8_t flags =
      kFlagCapable | kFlagPresent | (allowed ? kFlagAllowed : 0) | (want_send ? kFlagSending : 0);
  if (flags != own_flags) state_dirty = true;
  own_flags = flags;
  // Silence stops reception but leaves peer_share as it is, so an accepted share picks up again at
  // the next fragment or state without a new ask.
  if (peer_sending && (!allowed || now >= peer_last_seen + kPeerSilenceMs)) peer_stopped();
  update_sending(now);
  if (capable && allowed) receiver.tick(now);
}

void VideoChannel::update_sending(std::uint64_t now) {
  if (!want_send) {
    share = ShareState::None;
    if (active) set_active(false, now);
    return;
  }
  // A decline is not retried: only None leads to an ask, and share returns to None only when
  // sending or the capability ends.
  if (share == ShareState::None && peer_can_take_video()) {
    if (++ask_id == 0) ++ask_id;
    share = ShareState::Asking;
    next_ask_at = now;
  } else if (share == ShareState::Accepted && peer_known && has(peer_flags, kTakeFlags)) {
    if (!active) set_active(true, now);
    rate.tick(now);
    rate.on_queue_delay(sender.queue_delay_ms(now), now);
  } else if (active) {
    // The peer's flags no longer allow video. An accepted share stays Accepted, so sending resumes
    // without a new ask once they do.
    set_active(false, now);
  }
}

bool VideoChannel::peer_can_take_video() const { return peer_known && has(peer_flags, kAskFlags); }

void VideoChannel::set_active(bool a, std::uint64_t now) {
  active = a;
  sender.reset();
  state_dirty = true;
  if (a) {
    rate.reset(now);
    // bytes_sent is a running total that reset() keeps, so a fresh snapshot is needed to measure
    // this run only.
    snapshot_bytes = sender.bytes_sent;
    snapshot_at = now;
  }
}

void VideoChannel::peer_stopped() {
  peer_sending = false;
  receiver.reset();
}

void VideoChannel::peer_ask_ended() {
  // The id stays remembered, so a late repeat of the ended ask cannot open it again.
  peer_share = PeerShareState::None;
  answer_owed = false;
}

void VideoChannel::owe_ack(std::uint8_t kind, std::uint32_t id) {
  for (const OwedAck& a : owed_acks) {
    if (a.kind == kind && a.request_id == id) return;
  }
  // When the queue is full the oldest gives way; its message is repeated by a peer that still
  // lacks the acknowledgement, which brings it back.
  if (owed_acks.size() >= kMaxOwedAcks) owed_acks.pop_front();
  owed_acks.push_back(OwedAck{kind, id});
}

void VideoChannel::mark_peer_sending(std::uint64_t now) {
  if (!peer_sending) {
    peer_sending = true;
    next_report_at = now + kReportEveryMs;
  }
  peer_last_seen = now;
}

bool VideoChannel::emit(const Control& c, std::uint8_t* type, std::uint8_t* buffer,
                        std::size_t capacity, std::size_t* length) {
  std::size_t n = c.encode(buffer, capacity);
  if (n == 0) return false;
  *type = kPacketVideoControl;
  *length = n;
  ++packets_sent;
  return true;
}

// Callers loop until this returns false. Control goes first, then feedback, then fragments, so
// handshake and repair messages are not held up behind queued video.
bool VideoChannel::next_outbound(std::uint64_t now, std::uint8_t* type, std::uint8_t* buffer,
                                 std::size_t capacity, std::size_t* length) {
  if (!capable || buffer == nullptr || type == nullptr || length == nullptr) return false;
  if (next_control(now, type, buffer, capacity, length)) return true;
  if (allowed && next_feedback(now, type, buffer, capacity, length)) return true;
  if (active && sender.next(now, rate.rate, buffer, capacity, length)) {
    *type = kPacketVideoFragment;
    ++packets_sent;
    return true;
  }
  return false;
}

// State, acknowledgements and the share handshake, in that order.
bool VideoChannel::next_control(std::uint64_t now, std::uint8_t* type, std::uint8_t* buffer,
                                std::size_t capacity, std::size_t* length) {
  Control c;
  // An unknown peer is sent states only until states_sent reaches kUnknownPeerStates; a known one
  // has no such limit. If encoding fails, the state stays due and the kinds below are still tried.
  if ((state_dirty || now >= next_state_at) && (peer_known || states_sent < kUnknownPeerStates)) {
    c.kind = ControlKind::VideoState;
    c.flags = own_flags;
    if (emit(c, type, buffer, capacity, length)) {
      ++states_sent;
      state_dirty = false;
      next_state_at = now + (peer_known ? kStateEveryMs : kStateEveryUnknownMs);
      return true;
    }
  }
  if (!owed_acks.empty()) {
    c.kind = ControlKind::ShareAck;
    c.acked_kind = owed_acks.front().kind;
    c.request_id = owed_acks.front().request_id;
    if (emit(c, type, buffer, capacity, length)) {
      owed_acks.pop_front();
      return true;
    }
  }
  // Repeated every kRepeatMs until a ShareAck clears answer_owed.
  if (answer_owed && now >= next_answer_at &&
      (peer_share == PeerShareState::Accepted || peer_share == PeerShareState::Declined)) {
    c.kind = ControlKind::ShareAnswer;
    c.request_id = peer_ask_id;
    c.accept = peer_share == PeerShareState::Accepted ? 1 : 0;
    if (emit(c, type, buffer, capacity, length)) {
      next_answer_at = now + kRepeatMs;
      return true;
    }
  }
  // Repeated until the peer's acknowledgement moves share to Asked or its answer decides it.
  if (share == ShareState::Asking && peer_can_take_video() && now >= next_ask_at) {
    c.kind = ControlKind::ShareAsk;
    c.request_id = ask_id;
    if (emit(c, type, buffer, capacity, length)) {
      next_ask_at = now + kRepeatMs;
      return true;
    }
  }
  return false;
}

// Keyframe request, repairs, then the periodic receiver report.
bool VideoChannel::next_feedback(std::uint64_t now, std::uint8_t* type, std::uint8_t* buffer,
                                 std::size_t capacity, std::size_t* length) {
  Control c;
  if (receiver.take_keyframe_request(now, &c.keyframe_frame_id)) {
    c.kind = ControlKind::KeyframeRequest;
    return emit(c, type, buffer, capacity, length);
  }
  std::size_t n = receiver.take_nacks(c.nacks.data(), kMaxNackEntries, now);
  if (n > 0) {
    c.kind = ControlKind::Nack;
    c.nack_count = static_cast<std::uint8_t>(n);
    return emit(c, type, buffer, capacity, length);
  }
  if (!peer_sending || now < next_report_at) return false;
  next_report_at = now + kReportEveryMs;
  c.kind = ControlKind::ReceiverReport;
  c.report = receiver.take_report(now, true);
  // A second without any packet gives rate 0 and loss 1000 and is not reported, so the peer hears
  // nothing. next_report_at has already moved, so the next try comes an interval later.
  if (c.report.rate_bps == 0 && c.report.loss == 1000) return false;
  return emit(c, type, buffer, capacity, length);
}

void VideoChannel::on_packet(std::uint8_t type, std::uint32_t counter, const std::uint8_t* body,
                             std::size_t length, std::uint64_t now) {
  if (!capable || body == nullptr) return;
  if (type != kPacketVideoControl && type != kPacketVideoFragment) return;
  // Counts each video packet before it is decoded or refused, because loss is measured over the
  // counters of both types.
  receiver.on_sequence(counter);
  if (type == kPacketVideoFragment) {
    on_fragment(body, length, now);
    return;
  }
  Control c;
  if (Control::decode(body, length, &c)) on_control(c, counter, now);
}

void VideoChannel::on_control(const Control& c, std::uint32_t counter, std::uint64_t now) {
  switch (c.kind) {
    case ControlKind::VideoState:
      on_video_state(c, counter, now);
      break;
    case ControlKind::ReceiverReport:
      if (!active) break;
      measured_rate = 0;
      if (now > snapshot_at) {
        // Bytes per millisecond times 8000 is bits per second: 125000 bytes in 1000 ms give
        // 1000000. If no time has passed the rate stays 0, which avoids dividing by zero.
        std::uint64_t bps = (sender.bytes_sent - snapshot_bytes) * 8000 / (now - snapshot_at);
        measured_rate = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
      }
      snapshot_bytes = sender.bytes_sent;
      snapshot_at = now;
      rate.on_report(c.report, measured_rate, now);
      break;
    case ControlKind::KeyframeRequest:
      if (active) sender.keyframe_asked = true;
      break;
    case ControlKind::Nack:
      if (active) sender.on_nack(c.nacks.data(), c.nack_count, now);
      break;
    case ControlKind::ShareAsk:
      on_share_ask(c.request_id, now);
      break;
    case ControlKind::ShareAnswer:
      on_share_answer(c);
      break;
    case ControlKind::ShareAck:
      on_share_ack(c);
      break;
  }
}

void VideoChannel::on_video_state(const Control& c, std::uint32_t counter, std::uint64_t now) {
  // A reordered or repeated state must not undo a newer one.
  if (peer_state_seen && !counter_newer(counter, peer_state_counter)) return;
  peer_state_seen = true;
  peer_state_counter = counter;
  // The first state from the peer makes our own due at once, as earlier ones may not have reached
  // it.
  if (!peer_known) state_dirty = true;
  peer_known = true;
  peer_flags = c.flags;
  if (!has(c.flags, kFlagAllowed | kFlagSending)) {
    if (peer_sending) peer_stopped();
    peer_ask_ended();
  } else if (capable && allowed && peer_share == PeerShareState::Accepted) {
    // States alone keep the peer from timing out while no fragments arrive.
    mark_peer_sending(now);
  }
}

void VideoChannel::on_share_ask(std::uint32_t id, std::uint64_t now) {
  // Repeats are acknowledged too, since the earlier acknowledgement may have been lost.
  owe_ack(static_cast<std::uint8_t>(ControlKind::ShareAsk), id);
  if (!peer_ask_seen || id > peer_ask_id) {
    peer_ask_seen = true;
    peer_ask_id = id;
    // One accept through answer_share() covers later asks, which are then answered without it.
    if (accepted_before) {
      peer_share = PeerShareState::Accepted;
      answer_owed = true;
      next_answer_at = now;
    } else {
      peer_share = PeerShareState::Asked;
      answer_owed = false;
    }
  } else if (id == peer_ask_id && answer_owed) {
    // The peer is still asking, so it may lack the answer; send it now rather than at the next
    // repeat.
    next_answer_at = now;
  }
}

void VideoChannel::on_share_answer(const Control& c) {
  owe_ack(static_cast<std::uint8_t>(ControlKind::ShareAnswer), c.request_id);
  // Asking counts as well as Asked, because the answer can overtake the acknowledgement or the
  // latter can be lost. Answers to earlier asks change nothing, and sending itself starts in the
  // next update().
  if (want_send && c.request_id == ask_id &&
      (share == ShareState::Asking || share == ShareState::Asked)) {
    share = c.accept == 1 ? ShareState::Accepted : ShareState::Declined;
  }
}

void VideoChannel::on_share_ack(const Control& c) {
  if (c.acked_kind == static_cast<std::uint8_t>(ControlKind::ShareAsk) && c.request_id == ask_id &&
      share == ShareState::Asking) {
    share = ShareState::Asked;
  } else if (c.acked_kind == static_cast<std::uint8_t>(ControlKind::ShareAnswer) &&
             c.request_id == peer_ask_id) {
    answer_owed = false;
  }
}

void VideoChannel::on_fragment(const std::uint8_t* body, std::size_t length, std::uint64_t now) {
  // Fragments that come before the peer's state or outside an accepted share are dropped, though
  // on_packet() has already counted them.
  if (!capable || !allowed || (peer_flags & kFlagSending) == 0 ||
      peer_share != PeerShareState::Accepted) {
    return;
  }
  FragmentHeader h;
  if (!FragmentHeader::decode(body, length, &h)) return;
  mark_peer_sending(now);
  receiver.on_fragment(h, body + kFragmentHeaderBytes, length - kFragmentHeaderBytes, now);
}

bool VideoChannel::answer_share(bool accept, std::uint64_t now) {
  if (peer_share != PeerShareState::Asked) return false;
  if (accept) accepted_before = true;
  peer_share = accept ? PeerShareState::Accepted : PeerShareState::Declined;
  answer_owed = true;
  next_answer_at = now;
  return true;
}

bool VideoChannel::next_frame(std::vector<std::uint8_t>* bytes, FrameInfo* info) {
  return receiver.next_frame(bytes, info);
}

void VideoChannel::on_voice_report(std::uint32_t loss_per_mille, std::uint64_t now) {
  if (active) rate.on_voice_loss(loss_per_mille, now);
}

// Queued fragments leave as time refills the bucket, so the caller has to come back soon.
bool VideoChannel::wants_fast_poll() const { return active && !sender.queue.empty(); }

PublishedState VideoChannel::published() const {
  return PublishedState{peer_flags, active, peer_sending, rate.rate, share, peer_share};
}

}  // namespace qn::call::video
