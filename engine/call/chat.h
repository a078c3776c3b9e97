// The in-call text channel: short UTF-8 texts inside a call's sealed packets,
// each acknowledged by the receiver, resent on a growing schedule until
// acknowledged and given up after six sends. Both directions of one call.
// Reads no clock (now is passed in) and has no lock of its own: the call
// holds its chat lock around every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/call/packet_type.h"

namespace qn::call {

// valid_utf8 is true for well-formed UTF-8: no overlong forms, surrogates or
// values above 0x10FFFF, no sequence cut short. An empty text is valid.
bool valid_utf8(const std::uint8_t* bytes, std::size_t length);
bool valid_utf8(std::string_view text);

struct TextMessage {
  std::uint64_t id = 0;    // never 0
  std::uint64_t time = 0;  // sender's monotonic ms when the text was queued
  std::string text;        // UTF-8, at most kMaxTextBytes

  // encode writes the Text body (id, time, text; big-endian); its length,
  // or 0 when buffer is null, the text too long or the capacity short.
  std::size_t encode(std::uint8_t* buffer, std::size_t capacity) const;
  // decode reads a Text body; false when shorter than 16 bytes, the text is
  // over 928 bytes or not UTF-8, or the id is 0.
  static bool decode(const std::uint8_t* bytes, std::size_t length, TextMessage* out);
};

class ChatChannel {
 public:
  static constexpr std::int32_t kMaxSends = 6;
  static constexpr std::size_t kSeenWindow = 256;  // ids remembered against repeats
  // Bounds on what waits for the core or the peer. The core collects texts
  // every 50 ms and a peer sends at most two per 20 ms tick, so these are
  // never reached in normal use.
  static constexpr std::size_t kMaxReceived = 512;
  static constexpr std::size_t kMaxPendingAcks = 1024;
  static constexpr std::size_t kMaxDeliveredIds = 1024;

  // send queues a text; its new id, or 0 when the text is empty, over 928
  // bytes or not UTF-8.
  std::uint64_t send(std::string_view text, std::uint64_t now);

  // next_outbound writes the body of one packet to send, acknowledgements
  // before texts; false when nothing is due or it does not fit.
  bool next_outbound(std::uint64_t now, qn::net::PacketType* type, std::uint8_t* buffer,
                     std::size_t capacity, std::size_t* length);

  // on_payload takes the body of an opened Text or TextAck packet; true when
  // it was well formed. Malformed bodies change nothing.
  bool on_payload(qn::net::PacketType type, const std::uint8_t* bytes, std::size_t length,
                  std::uint64_t now);

  // next_received moves the oldest received text into *out; false if none.
  bool next_received(TextMessage* out);
  // delivered: the peer has acknowledged id.
  bool delivered(std::uint64_t id) const;
  // take_failed gives the ids given up since the last call, each once.
  std::vector<std::uint64_t> take_failed();

  std::uint32_t duplicates() const { return duplicates_; }

 private:
  struct Outbound {
    TextMessage message;
    std::uint64_t next_send = 0;
    std::int32_t sends = 0;
  };

  bool on_ack(const std::uint8_t* bytes, std::size_t length);
  bool on_text(const std::uint8_t* bytes, std::size_t length);
  bool seen(std::uint64_t id) const;

  std::deque<Outbound> outbound_;  // in the order queued
  std::deque<TextMessage> received_;
  std::deque<std::uint64_t> seen_;  // oldest first
  std::deque<std::uint64_t> delivered_ids_;
  std::vector<std::uint64_t> failed_;
  std::deque<std::uint64_t> acks_;  // oldest first
  std::uint32_t duplicates_ = 0;
  std::uint64_t next_id_ = 0;
};

}  // namespace qn::call
