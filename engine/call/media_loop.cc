#include "engine/call/media_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/call/video/packet_type.h"
#include "engine/crypto/random.h"

namespace qn::call {

namespace {

using net::PacketType;

constexpr std::size_t kTextBody = 944;
constexpr std::size_t kUpgradeBody = 1184;
constexpr std::size_t kVideoBody = 1200;
constexpr int kVideoBurst = 32;
constexpr std::uint64_t kByeRepeatMs = 299;
constexpr std::uint64_t kGoodbyeLimitMs = 1500;
constexpr std::uint64_t kReportEveryMs = 1000;
constexpr std::uint64_t kConfirmEveryMs = 500;
constexpr std::int32_t kFastPollMs = 5;

std::uint8_t low(PacketType t) { return static_cast<std::uint8_t>(t); }

}  // namespace

VoiceCall::MediaLoop::MediaLoop(VoiceCall& call, const HandshakeResult& handshake)
    : c_(call),
      n_(call.config_.frames_per_packet),
      t_(static_cast<std::uint64_t>(kFrameMs) * static_cast<std::uint64_t>(n_)),
      payload_(static_cast<std::size_t>(n_) * kNarrowFrameBytes),
      packet_(
          std::max<std::size_t>(static_cast<std::size_t>(n_) * kNarrowFrameBytes, kWideFrameBytes) +
          kSealOverhead),
      text_body_(kTextBody),
      text_sealed_(kTextBody + kSealOverhead),
      upgrade_body_(kUpgradeBody),
      upgrade_sealed_(kUpgradeBody + kSealOverhead),
      received_(kMaxDatagram),
      opened_(kMaxDatagram),
      video_sealed_(kVideoBody + kSealOverhead) {
  now_ = c_.now();
  c_.pq_.begin(c_.role_, c_.config_.pq_upgrade, now_);
  next_tick_ = now_;
  last_receive_ = now_;
  next_report_ = now_ + kReportEveryMs;
  pending_ = handshake.early_length != 0;
  if (pending_) {
    pending_length_ = std::min<std::size_t>(handshake.early_length, received_.size());
    std::memcpy(received_.data(), handshake.early_packet, pending_length_);
  }
}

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

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::pass() {
  now_ = c_.now();
  if (c_.abandoned_.load()) {
    c_.fail("the call was abandoned: the network moved underneath it");
    return Next::Leave;
  }
  if (now_ >= next_tick_) {
    next_tick_ += t_;
    if (tick() == Next::Leave) return Next::Leave;
  }
  if (c_.video_ready_.load() && !hanging_up() && (c_.video_capable_.load() || pumping_)) {
    pumping_ = true;
    fast_ = pump_video();
  } else {
    fast_ = false;
  }
  if (receive() == Next::Leave) return Next::Leave;
  return endings();
}

// ---- The tick ----

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::tick() {
  bool switching = n_ == 1 && c_.wide_audio_.load();
  Next next = switching ? switching_path() : narrow_path();
  if (next == Next::Leave) return next;
  if (texts() == Next::Leave) return Next::Leave;
  if (!hanging_up()) upgrade();
  if (switching) report();
  playout();
  return Next::Go;
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::switching_path() {
  if (!wide_path_) {
    c_.controller_.set_allowed(false, now_);
    c_.controller_.tick(now_);
    c_.capture_wide_.request_reset();
    c_.playback_wide_.request_reset();
    c_.decimator_.reset();
    c_.interpolator_.reset();
    next_report_ = now_;
    typed_pop_ = true;
  }
  wide_path_ = true;
  if (hanging_up()) {
    goodbye();
    return Next::Go;
  }
  c_.controller_.set_allowed(c_.high_allowed_.load(), now_);
  std::uint8_t mode = c_.controller_.tick(now_);
  c_.send_mode_.store(mode);
  if (!c_.capture_wide_.read(wide_pcm_)) return Next::Go;
  c_.decimator_.process(wide_pcm_, narrow_pcm_, 160);
  if (mode == 1) {
    c_.wide_encoder_.encode(wide_pcm_, wide_payload_);
    return send_speech(PacketType::WideVoice, wide_payload_, kWideFrameBytes);
  }
  c_.encoder_.encode(narrow_pcm_, payload_.data());
  return send_speech(PacketType::Voice, payload_.data(), kNarrowFrameBytes);
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::narrow_path() {
  if (wide_path_) {
    c_.controller_.set_allowed(false, now_);
    c_.controller_.tick(now_);
    c_.capture_narrow_.request_reset();
    c_.playback_narrow_.request_reset();
    c_.send_mode_.store(0);
    c_.receive_mode_.store(0);
    if (c_.config_.quality_reports && report_seen_ && !hanging_up()) {
      std::uint8_t body[quality::Report::kSize];
      c_.window_.take(0, 0).encode(body, sizeof body);
      if (send_sealed(PacketType::QualityReport, body, sizeof body)) c_.reports_sent_.fetch_add(1);
    }
  }
  wide_path_ = false;
  if (hanging_up()) {
    goodbye();
    return Next::Go;
  }
  int j = 0;
  while (j < n_ && c_.capture_narrow_.read(narrow_pcm_)) {
    c_.encoder_.encode(narrow_pcm_,
                       payload_.data() + static_cast<std::size_t>(j) * kNarrowFrameBytes);
    ++j;
  }
  if (j == 0) return Next::Go;
  return send_speech(PacketType::Voice, payload_.data(),
                     static_cast<std::size_t>(j) * kNarrowFrameBytes);
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::send_speech(PacketType type,
                                                             const std::uint8_t* body,
                                                             std::size_t length) {
  bool sealed = false;
  if (send_sealed(type, body, length, &sealed)) {
    c_.packets_sent_.fetch_add(1);
    return Next::Go;
  }
  c_.fail(sealed ? "the network connection dropped"
                 : "could not encrypt a packet; the sequence space is exhausted");
  return Next::Leave;
}

bool VoiceCall::MediaLoop::send_sealed(PacketType type, const std::uint8_t* body,
                                       std::size_t length, bool* sealed) {
  // Upgrade answers are the only bodies too long for the speech buffer.
  std::vector<std::uint8_t>& out =
      length + kSealOverhead <= packet_.size() ? packet_ : upgrade_sealed_;
  std::size_t n = c_.session_.seal(low(type), body, length, out.data(), out.size());
  if (sealed != nullptr) *sealed = n != 0;
  return n != 0 && c_.transport_->send(out.data(), n);
}

void VoiceCall::MediaLoop::goodbye() {
  if (!bye_sent_) {
    send_sealed(PacketType::Bye, nullptr, 0);
    bye_sent_ = true;
    first_bye_ = last_bye_ = now_;
    return;
  }
  if (peer_bye_) return;
  if (now_ - last_bye_ > kByeRepeatMs) {
    send_sealed(PacketType::Bye, nullptr, 0);
    last_bye_ = now_;
  }
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::texts() {
  for (int i = 0; i < 2; ++i) {
    PacketType type{};
    std::size_t length = 0;
    bool due;
    {
      std::lock_guard<std::mutex> lock(c_.chat_lock_);
      due = c_.chat_.next_outbound(now_, &type, text_body_.data(), text_body_.size(), &length);
    }
    if (!due) break;
    std::size_t n = c_.session_.seal(low(type), text_body_.data(), length, text_sealed_.data(),
                                     text_sealed_.size());
    if (n == 0) break;
    if (!c_.transport_->send(text_sealed_.data(), n)) {
      c_.fail("the network connection dropped");
      return Next::Leave;
    }
  }
  return Next::Go;
}

void VoiceCall::MediaLoop::upgrade() {
  std::size_t offer = c_.pq_.next_offer(now_, upgrade_body_.data(), upgrade_body_.size());
  if (offer != 0) {
    std::size_t n = c_.session_.seal(low(PacketType::PqOffer), upgrade_body_.data(), offer,
                                     upgrade_sealed_.data(), upgrade_sealed_.size());
    if (n != 0) c_.transport_->send(upgrade_sealed_.data(), n);
  }
  if (c_.pq_.state() == PqUpgrade::State::Rekeyed && now_ >= next_confirm_) {
    send_sealed(PacketType::QualityReport, nullptr, 0);
    next_confirm_ = now_ + kConfirmEveryMs;
  }
}

void VoiceCall::MediaLoop::report() {
  if (!c_.config_.quality_reports || hanging_up() || now_ < next_report_) return;
  next_report_ = now_ + kReportEveryMs;
  std::uint8_t caps =
      c_.high_allowed_.load() ? quality::kCapsNarrow | quality::kCapsWide : quality::kCapsNarrow;
  auto jitter =
      static_cast<std::uint16_t>(std::clamp(std::lround(c_.jitter_->jitter()), 0L, 65535L));
  quality::Report r = c_.window_.take(caps, jitter);
  if (!report_seen_ && c_.reports_sent_.load() >= 3) return;
  std::uint8_t body[quality::Report::kSize];
  r.encode(body, sizeof body);
  if (send_sealed(PacketType::QualityReport, body, sizeof body)) c_.reports_sent_.fetch_add(1);
}

// ---- Playout ----

void VoiceCall::MediaLoop::playout() {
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
  R r = typed_pop_ ? c_.jitter_->pop(frame_, &mode, &length) : c_.jitter_->pop(frame_);
  bool concealed = true;
  if (r == R::Frame && mode == 0) {
    c_.decoder_.decode(frame_, narrow_pcm_);
    concealed = false;
  } else if (r == R::Nothing && !primed_) {
    return;
  } else {
    c_.decoder_.conceal(narrow_pcm_);
  }
  if (concealed) c_.frames_concealed_.fetch_add(1);
  c_.playback_narrow_.write(narrow_pcm_);
  primed_ = true;
}

void VoiceCall::MediaLoop::conceal_wide(std::uint8_t mode, std::int16_t* out) {
  if (mode == 1) {
    c_.wide_decoder_.conceal(out);
  } else {
    c_.decoder_.conceal(narrow_pcm_);
    c_.interpolator_.process(narrow_pcm_, out, 160);
  }
  c_.frames_concealed_.fetch_add(1);
}

void VoiceCall::MediaLoop::play_wide() {
  using R = JitterBuffer::PopResult;
  std::uint8_t mode = 0;
  std::size_t length = 0;
  R r = c_.jitter_->pop(frame_, &mode, &length);
  if (r == R::Frame) {
    if (mode == 1 && length == kWideFrameBytes) {
      c_.wide_decoder_.decode(frame_, wide_pcm_);
      c_.receive_mode_.store(1);
      last_wide_ = true;
    } else if (mode == 0 && length == kNarrowFrameBytes) {
      if (last_wide_) c_.interpolator_.reset();
      c_.decoder_.decode(frame_, narrow_pcm_);
      c_.interpolator_.process(narrow_pcm_, wide_pcm_, 160);
      c_.receive_mode_.store(0);
      last_wide_ = false;
    } else {
      conceal_wide(mode == 1 ? 1 : 0, wide_pcm_);
    }
    c_.window_.played();
  } else if (r == R::Missing) {
    conceal_wide(mode, wide_pcm_);
    c_.window_.lost();
  } else {
    if (!primed_) return;
    conceal_wide(mode, wide_pcm_);
    c_.window_.underrun();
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
    std::int32_t w = 0;
    if (next_tick_ > now_) {
      w = static_cast<std::int32_t>(std::min(next_tick_ - now_, t_));
      if (fast_ && w > kFastPollMs) w = kFastPollMs;
    }
    got = c_.transport_->recv(received_.data(), received_.size(), w);
    now_ = c_.now();
  }
  if (got < 0) {
    if (hanging_up() || peer_bye_) return Next::Leave;
    c_.fail("the network connection dropped");
    return Next::Leave;
  }
  if (got == 0) return Next::Go;
  auto length = static_cast<std::size_t>(got);
  std::uint8_t low_nibble = received_[0] & 0x0F;
  bool video_type =
      (received_[0] & 0xF0) == net::kPacketTypeHighNibble &&
      (low_nibble == video::kPacketVideoFragment || low_nibble == video::kPacketVideoControl);
  if (video_type && c_.video_ready_.load()) {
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
  if (!c_.video_session_.open(received_.data(), length, &type, opened_.data(), opened_.size(),
                              &body, &counter)) {
    return;
  }
  last_receive_ = now_;
  std::lock_guard<std::mutex> lock(c_.video_lock_);
  c_.video_.on_packet(type, counter, opened_.data(), body, now_);
  c_.publish_video(c_.video_.published());
}

void VoiceCall::MediaLoop::dispatch(std::size_t length) {
  std::uint8_t type_nibble = 0;
  std::size_t body = 0;
  std::uint32_t counter = 0;
  if (!c_.session_.open(received_.data(), length, &type_nibble, opened_.data(), opened_.size(),
                        &body, &counter)) {
    return;
  }
  last_receive_ = now_;
  c_.packets_received_.fetch_add(1);
  const std::uint32_t first = counter * static_cast<std::uint32_t>(n_);
  auto type = static_cast<PacketType>(type_nibble);
  if (type == PacketType::Voice) {
    for (std::size_t i = 0; i < body / kNarrowFrameBytes; ++i) {
      c_.jitter_->push(first + static_cast<std::uint32_t>(i),
                       opened_.data() + i * kNarrowFrameBytes, kNarrowFrameBytes, 0, now_);
    }
  } else if (type == PacketType::WideVoice && wide_path_) {
    if (body == kWideFrameBytes) c_.jitter_->push(counter, opened_.data(), body, 1, now_);
  } else {
    for (int i = 0; i < n_; ++i) c_.jitter_->skip(first + static_cast<std::uint32_t>(i));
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
        std::size_t answer = c_.pq_.on_offer(opened_.data(), body, c_.session_, video_or_null(),
                                             upgrade_body_.data(), upgrade_body_.size());
        if (answer != 0) send_sealed(PacketType::PqAnswer, upgrade_body_.data(), answer);
        break;
      }
      case PacketType::PqAnswer:
        c_.pq_.on_answer(opened_.data(), body, c_.session_, video_or_null());
        break;
      default:
        break;
    }
  }
  after_open();
}

void VoiceCall::MediaLoop::on_quality_report(std::size_t length) {
  if (length == 0 && c_.role_ != crypto::Role::kCaller &&
      c_.pq_.state() == PqUpgrade::State::Complete && !hanging_up() && now_ >= next_confirm_) {
    send_sealed(PacketType::QualityReport, nullptr, 0);
    next_confirm_ = now_ + kConfirmEveryMs;
  }
  if (!wide_path_) return;
  quality::Report r;
  if (!quality::Report::decode(opened_.data(), length, &r)) return;
  c_.controller_.on_report(r, now_);
  report_seen_ = true;
  if (pumping_) {
    std::lock_guard<std::mutex> lock(c_.video_lock_);
    c_.video_.on_voice_report(r.loss, now_);
  }
}

void VoiceCall::MediaLoop::after_open() {
  const bool was_answered = c_.pq_.state() == PqUpgrade::State::Answered;
  c_.pq_.after_open(c_.session_, video_or_null());
  if (c_.pq_.state() != PqUpgrade::State::Complete) return;
  c_.post_quantum_.store(true);
  if (was_answered && !hanging_up()) {
    send_sealed(PacketType::QualityReport, nullptr, 0);
    next_confirm_ = now_ + kConfirmEveryMs;
  }
}

VoiceCall::MediaLoop::Next VoiceCall::MediaLoop::endings() {
  if (bye_sent_ && peer_bye_) return Next::Leave;
  if (bye_sent_ && now_ - first_bye_ > kGoodbyeLimitMs) return Next::Leave;
  if (peer_bye_ && !hanging_up()) c_.hangup_requested_.store(true);
  if (now_ - last_receive_ > static_cast<std::uint64_t>(c_.config_.lost_timeout_ms)) {
    if (hanging_up() || peer_bye_) return Next::Leave;
    c_.fail("the connection was lost: nothing arrived for " +
            std::to_string(c_.config_.lost_timeout_ms / 1000) + " seconds");
    return Next::Leave;
  }
  return Next::Go;
}

// ---- Video ----

bool VoiceCall::MediaLoop::pump_video() {
  if (c_.video_staging_.empty()) c_.video_staging_.resize(kVideoBody * kVideoBurst);
  std::uint8_t types[kVideoBurst];
  std::size_t lengths[kVideoBurst];
  int count = 0;
  bool fast;
  {
    std::lock_guard<std::mutex> lock(c_.video_lock_);
    c_.video_.update(now_, c_.video_capable_.load(), c_.video_allowed_.load(),
                     c_.video_sending_.load());
    while (count < kVideoBurst &&
           c_.video_.next_outbound(now_, &types[count],
                                   c_.video_staging_.data() + count * kVideoBody, kVideoBody,
                                   &lengths[count])) {
      ++count;
    }
    c_.publish_video(c_.video_.published());
    fast = c_.video_.wants_fast_poll();
  }
  for (int i = 0; i < count; ++i) {
    std::size_t n = c_.video_session_.seal(types[i], c_.video_staging_.data() + i * kVideoBody,
                                           lengths[i], video_sealed_.data(), video_sealed_.size());
    if (n == 0) {
      c_.video_ready_.store(false);
      c_.video_active_.store(false);
      c_.peer_sending_.store(false);
      return false;
    }
    c_.transport_->send(video_sealed_.data(), n);
  }
  return fast;
}

}  // namespace qn::call
