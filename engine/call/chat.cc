/*
 * Carries a call's text messages over a link that may lose packets: a text is resent until it is
 * acknowledged or its sends run out, and a repeat within the remembered window is acknowledged
 * again but not delivered again. send queues a text, next_outbound hands out one due payload per
 * call, and on_payload takes in what the peer sent. next_received, delivered and take_failed
 * report the outcome. Time comes only from the caller's now, in milliseconds.
 */
#include "engine/call/chat.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/crypto/random.h"

namespace qn::call {

namespace {

using qn::net::PacketType;

// Wait after a text's k-th send (k from 1): 0.4, 0.8, 1.6, 3.2, then 4 s.
std::uint64_t resend_delay_ms(std::int32_t sends_so_far) {
  static constexpr std::uint64_t kDelays[] = {400, 800, 1600, 3200, 4000, 4000};
  // next_outbound passes the count before the current send, so the first send reads index 0, 400
  // ms.
  return kDelays[std::min<std::int32_t>(sends_so_far, 5)];
}

}  // namespace

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // min is the smallest code point that needs this length, used below to refuse overlong forms.
    std::uint32_t v, min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, v = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, v = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, v = b & 0x07, min = 0x10000;
    } else {
      return false;  // a stray continuation byte or 11111xxx
    }
    // Must come before the continuation bytes are read, or a sequence cut off at the end would be
    // read past n.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      v = (v << 6) | (s[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, below its min of 0x80, and ED A0 80 to the surrogate 0xD800; both are
    // refused.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  return valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::size_t TextMessage::encode(std::uint8_t* buffer, std::size_t capacity) const {
  std::size_t total = kTextHeaderBytes + text.size();
  // Zero means that nothing was written; next_outbound relies on it.
  if (buffer == nullptr || text.size() > kMaxTextBytes || capacity < total) return 0;
  ByteWriter({buffer, total}).u64(id).u64(time).text(text);
  return total;
}

bool TextMessage::decode(const std::uint8_t* bytes, std::size_t length, TextMessage* out) {
  if (bytes == nullptr) return false;
  ByteReader in(bytes, length);
  std::uint64_t id = 0, time = 0;
  if (!in.u64(id) || !in.u64(time)) return false;
  const std::span<const std::uint8_t> text = in.rest();
  // Id 0 is refused because send returns it for a text it did not take. out is written only after
  // every check has passed.
  if (text.size() > kMaxTextBytes || id == 0 || !valid_utf8(text.data(), text.size())) return false;
  out->id = id;
  out->time = time;
  out->text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  return true;
}

std::uint64_t ChatChannel::send(std::string_view text, std::uint64_t now) {
  if (text.empty() || text.size() > kMaxTextBytes || !valid_utf8(text)) return 0;
  if (next_id_ == 0) {
    // The first id of a call is random and odd, so ids of two calls rarely meet.
    std::uint8_t r[8];
    std::uint64_t drawn = 0;
    const bool ok = qn::crypto::random_bytes(r, sizeof r) && ByteReader(r, sizeof r).u64(drawn);
    next_id_ = ok ? (drawn | 1) : 1;
  }
  std::uint64_t id = next_id_;
  // Skips 0 on wrap-around, since 0 means both "refused" and "no id drawn yet".
  next_id_ = id + 1 == 0 ? 1 : id + 1;
  Outbound entry;
  entry.message.id = id;
  entry.message.time = now;
  entry.message.text.assign(text);
  entry.next_send = now;
  outbound_.push_back(std::move(entry));
  return id;
}

bool ChatChannel::next_outbound(std::uint64_t now, PacketType* type, std::uint8_t* buffer,
                                std::size_t capacity, std::size_t* length) {
  // Acknowledgements go ahead of texts. One is removed only after the buffer is known to hold it,
  // so a short buffer does not lose it.
  if (!acks_.empty()) {
    if (buffer == nullptr || capacity < kTextAckBytes) return false;
    ByteWriter({buffer, kTextAckBytes}).u64(acks_.front());
    acks_.pop_front();
    *type = PacketType::TextAck;
    *length = kTextAckBytes;
    return true;
  }
  for (auto it = outbound_.begin(); it != outbound_.end();) {
    if (it->next_send > now) {
      ++it;
      continue;
    }
    // Tested only once the wait after the last send is over, so that send also gets its time to be
    // acknowledged.
    if (it->sends >= kMaxSends) {
      failed_.push_back(it->message.id);
      it = outbound_.erase(it);
      continue;
    }
    std::size_t n = it->message.encode(buffer, capacity);
    // The entry is left as it was, so a buffer that is too small does not use up a send.
    if (n == 0) return false;
    it->next_send = now + resend_delay_ms(it->sends);
    ++it->sends;
    *type = PacketType::Text;
    *length = n;
    return true;
  }
  return false;
}

bool ChatChannel::on_payload(PacketType type, const std::uint8_t* bytes, std::size_t length,
                             std::uint64_t /*now*/) {
  switch (type) {
    case PacketType::TextAck:
      return on_ack(bytes, length);
    case PacketType::Text:
      return on_text(bytes, length);
    default:
      return false;
  }
}

bool ChatChannel::on_ack(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t id = 0;
  if (bytes == nullptr || length != kTextAckBytes || !ByteReader(bytes, length).u64(id)) {
    return false;
  }
  auto it = std::find_if(outbound_.begin(), outbound_.end(),
                         [id](const Outbound& o) { return o.message.id == id; });
  // Still a valid packet: resends can bring several acknowledgements for one text.
  if (it == outbound_.end()) return true;  // unknown or already settled
  outbound_.erase(it);
  delivered_ids_.push_back(id);
  // Drops the oldest id, for which delivered then answers false.
  if (delivered_ids_.size() > kMaxDeliveredIds) delivered_ids_.pop_front();
  return true;
}

bool ChatChannel::seen(std::uint64_t id) const {
  return std::find(seen_.begin(), seen_.end(), id) != seen_.end();
}

bool ChatChannel::on_text(const std::uint8_t* bytes, std::size_t length) {
  TextMessage m;
  if (!TextMessage::decode(bytes, length, &m)) return false;
  // Comes before the room check, so a repeat is acknowledged even while received_ is full.
  if (seen(m.id)) {
    // A retransmission: our acknowledgement was lost, so send it again.
    ++duplicates_;
    if (acks_.size() < kMaxPendingAcks) acks_.push_back(m.id);
    return true;
  }
  // Take a text only when it can be both kept and acknowledged; otherwise
  // leave it unacknowledged so that the sender's resend brings it again.
  if (received_.size() >= kMaxReceived || acks_.size() >= kMaxPendingAcks) return true;
  seen_.push_back(m.id);
  if (seen_.size() > kSeenWindow) seen_.pop_front();
  acks_.push_back(m.id);
  received_.push_back(std::move(m));
  return true;
}

bool ChatChannel::next_received(TextMessage* out) {
  if (received_.empty()) return false;
  *out = std::move(received_.front());
  received_.pop_front();
  return true;
}

bool ChatChannel::delivered(std::uint64_t id) const {
  return std::find(delivered_ids_.begin(), delivered_ids_.end(), id) != delivered_ids_.end();
}

std::vector<std::uint64_t> ChatChannel::take_failed() {
  std::vector<std::uint64_t> out;
  // The swap empties failed_, so each failure is reported once.
  out.swap(failed_);
  return out;
}

}  // namespace qn::call
