/*
 * Runs the call on one thread as a chain of passes that ends when pass returns Leave. begin must
 * come first, after the session is keyed, since it sets the clocks that pass compares. The steps
 * of a pass share now_, which receive refreshes around its wait. phase_ moves only forward, and
 * any send can set it to Done, so tick and pass test it again after steps that send. Speech frames
 * are numbered from the packet counter, which ties what dispatch puts into the jitter buffer to
 * what playout takes out.
 */
#include "engine/call/media_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/call/video/packet_type.h"
#include "engine/crypto/random.h"
#include "engine/crypto/session_labels.h"

namespace qn::call {

namespace {

using net::PacketType;

constexpr std::size_t kTextBody = 944;
constexpr std::size_t kUpgradeBody = 1184;
constexpr std::size_t kVideoBody = 1200;
constexpr int kVideoBurst = 32;
// goodbye compares with >, so a repeat is due from 300 ms on, at the next tick that sees it.
constexpr std::uint64_t kByeRepeatMs = 299;
constexpr std::uint64_t kGoodbyeLimitMs = 1500;
constexpr std::uint64_t kReportEveryMs = 1000;
constexpr std::int32_t kFastPollMs = 5;

std::uint8_t low(PacketType t) { return static_cast<std::uint8_t>(t); }

}  // namespace

VoiceCall::MediaLoop::MediaLoop(VoiceCall& call)
    : c_(call),
      n_(call.config_.frames_per_packet),
      t_(static_cast<std::uint64_t>(kFrameMs) * static_cast<std::uint64_t>(n_)),
      jitter_(call.config_.jitter_depth),
      payload_(static_cast<std::size_t>(n_) * kNarrowFrameBytes),
      text_body_(kTextBody),
      upgrade_body_(kUpgradeBody),
      sealed_(kMaxDatagram),
      received_(kMaxDatagram),
      opened_(kMaxDatagram) {}

VoiceCall::MediaLoop::~MediaLoop() {
  for (std::vector<std::uint8_t>* b : {&payload_, &text_body_, &upgrade_body_, &opened_}) {
    crypto::secure_zero(b->data(), b->size());
  }
  crypto::secure_zero(frame_, sizeof frame_);
  crypto::secure_zero(wide_payload_, sizeof wide_payload_);
  crypto::secure_zero(wide_pcm_, sizeof wide_pcm_);
  crypto::secure_zero(narrow_pcm_, sizeof narrow_pcm_);
}

void VoiceCall::MediaLoop::run() {
  while (pass() == Next::Go) {
  }
}

// The early packet goes into received_, where the first receive finds it instead of reading the
// network; the tick that runs before then leaves received_ alone. If the video session can't be
// derived, the call goes on without video.
void VoiceCall::MediaLoop::begin(const HandshakeResult& handshake) {
  if (c_.config_.video_enabled) {
    video_ready_ = session_.derive_child(crypto::kVideoSessionLabel, video_session_);
  }
  now_ = c_.now();
  pq_.begin(c_.role_, c_.config_.pq_upgrade, now_);
  next_tick_ = now_;
  last_receive_ = now_;
  next_report_ = now_ + kReportEveryMs;
  pending_ = handshake.early_length != 0;
  if (pending_) {
    pending_length_ = std::min<std::size_t>(handshake.early_length, received_.size());
    std::memcpy(received_.data(), handshake.early_packet, pending_length_);
  }
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::pass() {
  now_ = c_.now();
  if (c_.abandoned_.load()) {
    c_.fail("the call was abandoned: the network moved underneath it");
    return Next::Leave;
  }
  // Adding t_ instead of restarting from now_ keeps the average rate. After a stall of 60 ms with
  // 20 ms ticks, the overdue ticks run one per pass, with no waiting between them.
  if (now_ >= next_tick_) {
    next_tick_ += t_;
    if (tick() == Next::Leave) return Next::Leave;
  }
  // Once started, pumping goes on even if video_capable_ drops, so that c_.video_ still learns of
  // the change through update.
  if (video_ready_ && talking() && !hanging_up() && (c_.video_capable_.load() || pumping_)) {
    pumping_ = true;
    fast_ = pump_video();
  } else {
    fast_ = false;
  }
  if (phase_ == Phase::Done || receive() == Next::Leave) return Next::Leave;
  return endings();
}

// ---- The tick ----

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::tick() {
  goodbye();
  // The wide path needs one frame per packet, because dispatch numbers a wide frame by its
  // packet's counter alone.
  const bool switching = n_ == 1 && c_.wide_audio_.load();
  if (switching) {
    switching_path();
  } else {
    narrow_path();
  }
  if (phase_ == Phase::Done) return Next::Leave;
  texts();
  if (talking() && !hanging_up()) upgrade();
  if (switching) report();
  if (phase_ == Phase::Done) return Next::Leave;
  playout();
  return Next::Go;
}

// Reads one wide frame per tick and sends it as wide or narrow speech, as the controller picks. On
// entry the resamplers start afresh and both wide rings are asked to reset, so that sound from an
// earlier spell on this path is not carried over.
void VoiceCall::MediaLoop::switching_path() {
  if (!wide_path_) {
    controller_.set_allowed(false, now_);
    controller_.tick(now_);
    c_.capture_wide_.request_reset();
    c_.playback_wide_.request_reset();
    decimator_.reset();
    interpolator_.reset();
    next_report_ = now_;
    // Stays set for the rest of the call: wide frames may still be queued after a return to the
    // narrow path, and only the typed pop tells them apart.
    typed_pop_ = true;
  }
  wide_path_ = true;
  if (!talking()) return;
  controller_.set_allowed(c_.high_allowed_.load(), now_);
  std::uint8_t mode = controller_.tick(now_);
  c_.send_mode_.store(mode);
  if (!c_.capture_wide_.read(wide_pcm_)) return;
  // Runs in wide mode too, so the decimator's state follows the sound and a switch to narrow does
  // not start from old samples.
  decimator_.process(wide_pcm_, narrow_pcm_, 160);
  bool sent;
  if (mode == 1) {
    wide_encoder_.encode(wide_pcm_, wide_payload_);
    sent = send(PacketType::WideVoice, wide_payload_, kWideFrameBytes);
  } else {
    encoder_.encode(narrow_pcm_, payload_.data());
    sent = send(PacketType::Voice, payload_.data(), kNarrowFrameBytes);
  }
  if (sent) c_.packets_sent_.fetch_add(1);
}

// Packs up to n_ captured frames into one packet. When capture runs short the packet carries
// fewer, say 1 of 3, and the other two frame numbers stay unused.
void VoiceCall::MediaLoop::narrow_path() {
  if (wide_path_) {
    controller_.set_allowed(false, now_);
    controller_.tick(now_);
    c_.capture_narrow_.request_reset();
    c_.playback_narrow_.request_reset();
    c_.send_mode_.store(0);
    c_.receive_mode_.store(0);
    if (c_.config_.quality_reports && report_seen_ && talking()) {
      std::uint8_t body[quality::Report::kSize];
      window_.take(0, 0).encode(body, sizeof body);
      if (send(PacketType::QualityReport, body, sizeof body)) c_.reports_sent_.fetch_add(1);
    }
  }
  wide_path_ = false;
  if (!talking()) return;
  int j = 0;
  while (j < n_ && c_.capture_narrow_.read(narrow_pcm_)) {
    encoder_.encode(narrow_pcm_, payload_.data() + static_cast<std::size_t>(j) * kNarrowFrameBytes);
    ++j;
  }
  if (j == 0) return;
  if (send(PacketType::Voice, payload_.data(), static_cast<std::size_t>(j) * kNarrowFrameBytes)) {
    c_.packets_sent_.fetch_add(1);
  }
}

bool VoiceCall::MediaLoop::send(PacketType type, const std::uint8_t* body, std::size_t length,
                                bool video) {
  crypto::Session& session = video ? video_session_ : session_;
  const std::size_t n = session.seal(low(type), body, length, sealed_.data(), sealed_.size());
  if (n != 0 && c_.transport_->send(sealed_.data(), n)) return true;
  // Only a failed seal stops video alone. A video packet that the transport refuses falls through
  // and ends the loop like any other.
  if (n == 0 && video) {
    video_ready_ = false;
    c_.video_active_.store(false);
    c_.peer_sending_.store(false);
    return false;
  }
  if (talking()) {
    c_.fail(n == 0 ? "could not encrypt a packet; the sequence space is exhausted"
                   : "the network connection dropped");
  }
  phase_ = Phase::Done;
  return false;
}

// goodbye: once hung up, the first tick says Bye and starts the goodbye;
// later ticks say it again every 300 ms until the peer's Bye has come.
void VoiceCall::MediaLoop::goodbye() {
  if (talking() && hanging_up()) {
    // Set before the send, so that a Bye that can't be sent ends the loop without marking the call
    // as failed.
    phase_ = Phase::SayingGoodbye;
    first_bye_ = last_bye_ = now_;
    send(PacketType::Bye, nullptr, 0);
  } else if (phase_ == Phase::SayingGoodbye && !peer_bye_ && now_ - last_bye_ > kByeRepeatMs) {
    last_bye_ = now_;
    send(PacketType::Bye, nullptr, 0);
  }
}

// Sends at most two packets per tick, which bounds how long chat can hold up speech. The lock
// covers the fetch into text_body_ but not the send. Texts still go out during the goodbye.
void VoiceCall::MediaLoop::texts() {
  for (int i = 0; i < 2 && phase_ != Phase::Done; ++i) {
    PacketType type{};
    std::size_t length = 0;
    bool due;
    {
      std::lock_guard<std::mutex> lock(c_.chat_lock_);
      due = c_.chat_.next_outbound(now_, &type, text_body_.data(), text_body_.size(), &length);
    }
    if (!due) break;
    send(type, text_body_.data(), length);
  }
}

void VoiceCall::MediaLoop::upgrade() {
  std::size_t offer = pq_.next_offer(now_, upgrade_body_.data(), upgrade_body_.size());
  if (offer != 0) send(PacketType::PqOffer, upgrade_body_.data(), offer);
  confirm_upgrade(true);
}

// confirm_upgrade sends the upgrade's confirmation (an empty quality
// report) when the upgrade says one is due.
void VoiceCall::MediaLoop::confirm_upgrade(bool tick) {
  if (talking() && !hanging_up() && pq_.confirmation_due(now_, tick)) {
    send(PacketType::QualityReport, nullptr, 0);
  }
}

void VoiceCall::MediaLoop::report() {
  if (!c_.config_.quality_reports || !talking() || hanging_up() || now_ < next_report_) return;
  next_report_ = now_ + kReportEveryMs;
  std::uint8_t caps =
      c_.high_allowed_.load() ? quality::kCapsNarrow | quality::kCapsWide : quality::kCapsNarrow;
  auto jitter = static_cast<std::uint16_t>(std::clamp(std::lround(jitter_.jitter()), 0L, 65535L));
  quality::Report r = window_.take(caps, jitter);
  // A peer that has not reported gets no more than three reports: counts 0, 1 and 2 pass, and 3
  // stops here until report_seen_ is set.
  if (!report_seen_ && c_.reports_sent_.load() >= 3) return;
  std::uint8_t body[quality::Report::kSize];
  r.encode(body, sizeof body);
  if (send(PacketType::QualityReport, body, sizeof body)) c_.reports_sent_.fetch_add(1);
}

// ---- Playout ----

void VoiceCall::MediaLoop::playout() {
  // A tick spans n_ frames of 20 ms, so it has to play n_ of them to keep pace.
  for (int i = 0; i < n_; ++i) {
    if (wide_path_) {
      play_wide();
    } else {
      play_narrow();
    }
  }
}

void VoiceCall::MediaLoop::play_narrow() {
  using R = JitterBuffer::PopResult;
  std::uint8_t mode = 0;
  std::size_t length = 0;
  // The untyped pop leaves mode at 0, so each Frame it gives is decoded. Through the typed pop, a
  // wide frame left over from the wide path shows mode 1 and is concealed instead.
  R r = typed_pop_ ? jitter_.pop(frame_, &mode, &length) : jitter_.pop(frame_);
  bool concealed = true;
  if (r == R::Frame && mode == 0) {
    decoder_.decode(frame_, narrow_pcm_);
    concealed = false;
  } else if (r == R::Nothing && !primed_) {
    return;
  } else {
    decoder_.conceal(narrow_pcm_);
  }
  if (concealed) c_.frames_concealed_.fetch_add(1);
  c_.playback_narrow_.write(narrow_pcm_);
  // From here on an empty buffer is concealed, where before it left the playback ring without a
  // frame.
  primed_ = true;
}

void VoiceCall::MediaLoop::conceal_wide(std::uint8_t mode, std::int16_t* out) {
  if (mode == 1) {
    wide_decoder_.conceal(out);
  } else {
    decoder_.conceal(narrow_pcm_);
    interpolator_.process(narrow_pcm_, out, 160);
  }
  c_.frames_concealed_.fetch_add(1);
}

// Tells the receive window how each tick went. A Frame counts as played even when its mode and
// length disagree and it has to be concealed, since it did arrive. Missing is a loss, and Nothing
// is an underrun once sound has started.
void VoiceCall::MediaLoop::play_wide() {
  using R = JitterBuffer::PopResult;
  std::uint8_t mode = 0;
  std::size_t length = 0;
  R r = jitter_.pop(frame_, &mode, &length);
  if (r == R::Frame) {
    if (mode == 1 && length == kWideFrameBytes) {
      wide_decoder_.decode(frame_, wide_pcm_);
      c_.receive_mode_.store(1);
      last_wide_ = true;
    } else if (mode == 0 && length == kNarrowFrameBytes) {
      // After wide frames the interpolator's state belongs to older sound, which must not leak
      // into the first narrow frame.
      if (last_wide_) interpolator_.reset();
      decoder_.decode(frame_, narrow_pcm_);
      interpolator_.process(narrow_pcm_, wide_pcm_, 160);
      c_.receive_mode_.store(0);
      last_wide_ = false;
    } else {
      conceal_wide(mode == 1 ? 1 : 0, wide_pcm_);
    }
    window_.played();
  } else if (r == R::Missing) {
    conceal_wide(mode, wide_pcm_);
    window_.lost();
  } else {
    if (!primed_) return;
    conceal_wide(mode, wide_pcm_);
    window_.underrun();
  }
  c_.playback_wide_.write(wide_pcm_);
  primed_ = true;
}

// ---- Receiving ----

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::receive() {
  int got;
  if (pending_) {
    pending_ = false;
    got = static_cast<int>(pending_length_);
  } else {
    now_ = c_.now();
    // The wait ends by the next tick: with 12 ms left it is 12, or 5 when video wants fast
    // polling. An overdue tick gives 0, and t_ bounds the wait if the clock steps back.
    std::int32_t w = 0;
    if (next_tick_ > now_) {
      w = static_cast<std::int32_t>(std::min(next_tick_ - now_, t_));
      if (fast_ && w > kFastPollMs) w = kFastPollMs;
    }
    got = c_.transport_->recv(received_.data(), received_.size(), w);
    // Read again after the wait, because dispatch passes it to the jitter buffer as the arrival
    // time.
    now_ = c_.now();
  }
  if (got < 0) {
    if (!talking() || hanging_up() || peer_bye_) return Next::Leave;
    c_.fail("the network connection dropped");
    return Next::Leave;
  }
  if (got == 0) return Next::Go;
  auto length = static_cast<std::size_t>(got);
  std::uint8_t low_nibble = received_[0] & 0x0F;
  bool video_type =
      (received_[0] & 0xF0) == net::kPacketTypeHighNibble &&
      (low_nibble == video::kPacketVideoFragment || low_nibble == video::kPacketVideoControl);
  if (video_type && video_ready_) {
    dispatch_video(length);
  } else {
    dispatch(length);
  }
  return Next::Go;
}

void VoiceCall::MediaLoop::dispatch_video(std::size_t length) {
  std::uint8_t type = 0;
  std::size_t body = 0;
  std::uint32_t counter = 0;
  if (!video_session_.open(received_.data(), length, &type, opened_.data(), opened_.size(), &body,
                           &counter)) {
    return;
  }
  // Only a packet that opened counts as a sign of life, so stray datagrams don't put off the lost
  // timeout.
  last_receive_ = now_;
  std::lock_guard<std::mutex> lock(c_.video_lock_);
  c_.video_.on_packet(type, counter, opened_.data(), body, now_);
  c_.publish_video(c_.video_.published());
}

void VoiceCall::MediaLoop::dispatch(std::size_t length) {
  std::uint8_t type_nibble = 0;
  std::size_t body = 0;
  std::uint32_t counter = 0;
  if (!session_.open(received_.data(), length, &type_nibble, opened_.data(), opened_.size(), &body,
                     &counter)) {
    return;
  }
  last_receive_ = now_;
  c_.packets_received_.fetch_add(1);
  // Both sides need the same n_: with 3 frames per packet, counter 5 stands for frames 15 to 17. A
  // 24-bit counter times the largest packet, 10 frames, still fits 32 bits.
  const std::uint32_t first = counter * static_cast<std::uint32_t>(n_);
  auto type = static_cast<PacketType>(type_nibble);
  if (type == PacketType::Voice) {
    for (std::size_t i = 0; i < body / kNarrowFrameBytes; ++i) {
      jitter_.push(first + static_cast<std::uint32_t>(i), opened_.data() + i * kNarrowFrameBytes,
                   kNarrowFrameBytes, 0, now_);
    }
  } else if (type == PacketType::WideVoice && wide_path_) {
    if (body == kWideFrameBytes) jitter_.push(counter, opened_.data(), body, 1, now_);
  } else {
    // Packets without speech use up a counter too, and unmarked they would play as n_ lost frames.
    // Wide speech that arrives on the narrow path is passed over the same way.
    for (int i = 0; i < n_; ++i) jitter_.skip(first + static_cast<std::uint32_t>(i));
    switch (type) {
      case PacketType::Bye:
        peer_bye_ = true;
        break;
      case PacketType::Text:
      case PacketType::TextAck: {
        std::lock_guard<std::mutex> lock(c_.chat_lock_);
        c_.chat_.on_payload(type, opened_.data(), body, now_);
        break;
      }
      case PacketType::QualityReport:
        on_quality_report(body);
        break;
      case PacketType::PqOffer: {
        std::size_t answer = pq_.on_offer(opened_.data(), body, session_, video_or_null(),
                                          upgrade_body_.data(), upgrade_body_.size());
        if (answer != 0) send(PacketType::PqAnswer, upgrade_body_.data(), answer);
        break;
      }
      case PacketType::PqAnswer:
        pq_.on_answer(opened_.data(), body, session_, video_or_null());
        break;
      default:
        break;
    }
  }
  // Runs after the switch, so the state read next takes in an offer, answer or confirmation
  // carried by this very packet.
  pq_.after_open(session_, video_or_null());
  if (pq_.state() == PqUpgrade::State::Complete) c_.post_quantum_.store(true);
  confirm_upgrade(false);
}

void VoiceCall::MediaLoop::on_quality_report(std::size_t length) {
  // Comes before the path check, because the upgrade runs on the narrow path as well.
  if (length == 0) pq_.on_confirmation(now_);
  if (!wide_path_) return;
  quality::Report r;
  if (!quality::Report::decode(opened_.data(), length, &r)) return;
  controller_.on_report(r, now_);
  report_seen_ = true;
  if (pumping_) {
    std::lock_guard<std::mutex> lock(c_.video_lock_);
    c_.video_.on_voice_report(r.loss, now_);
  }
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::endings() {
  // When the peer hangs up first, its Bye sets hangup_requested_ below, the next tick answers with
  // one Bye, and this test ends the loop in that same pass.
  if (phase_ == Phase::SayingGoodbye && (peer_bye_ || now_ - first_bye_ > kGoodbyeLimitMs)) {
    phase_ = Phase::Done;
  }
  if (phase_ == Phase::Done) return Next::Leave;
  if (peer_bye_ && !hanging_up()) c_.hangup_requested_.store(true);
  if (now_ - last_receive_ > static_cast<std::uint64_t>(c_.config_.lost_timeout_ms)) {
    if (!talking() || hanging_up() || peer_bye_) return Next::Leave;
    c_.fail("the connection was lost: nothing arrived for " +
            std::to_string(c_.config_.lost_timeout_ms / 1000) + " seconds");
    return Next::Leave;
  }
  return Next::Go;
}

// ---- Video ----

bool VoiceCall::MediaLoop::pump_video() {
  // Allocated on first use, 32 slots of 1200 bytes, so a call that never pumps video does without
  // it.
  if (video_staging_.empty()) video_staging_.resize(kVideoBody * kVideoBurst);
  std::uint8_t types[kVideoBurst];
  std::size_t lengths[kVideoBurst];
  int count = 0;
  bool fast;
  {
    // The burst is staged under the lock and sent after its release, so threads that share
    // c_.video_ don't wait for the network.
    std::lock_guard<std::mutex> lock(c_.video_lock_);
    c_.video_.update(now_, c_.video_capable_.load(), c_.video_allowed_.load(),
                     c_.video_sending_.load());
    while (count < kVideoBurst &&
           c_.video_.next_outbound(now_, &types[count], video_staging_.data() + count * kVideoBody,
                                   kVideoBody, &lengths[count])) {
      ++count;
    }
    c_.publish_video(c_.video_.published());
    fast = c_.video_.wants_fast_poll();
  }
  // A failed send drops the rest of the burst: either the video session is spent or the loop is
  // over.
  for (int i = 0; i < count; ++i) {
    if (!send(static_cast<PacketType>(types[i]), video_staging_.data() + i * kVideoBody, lengths[i],
              true)) {
      return false;
    }
  }
  return fast;
}

}  // namespace qn::call
