// Feeds peer-controlled bodies to the call's components: Text and TextAck
// bodies to the text channel, quality report bodies, and a script of pushes,
// skips and pops to the jitter buffer. Decoders must round-trip what they take.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/call/chat.h"
#include "engine/call/jitter_buffer.h"
#include "engine/call/quality.h"

namespace {

void fuzz_text(const std::uint8_t* data, std::size_t size) {
  qn::call::TextMessage m;
  if (qn::call::TextMessage::decode(data, size, &m)) {
    std::vector<std::uint8_t> again(size);
    // The buffer is exactly as long as the input, so an encoding that needs more room or comes out
    // shorter fails the length test, and memcmp runs only on equal lengths.
    if (m.encode(again.data(), again.size()) != size || std::memcmp(again.data(), data, size)) {
      __builtin_trap();
    }
  }
  qn::call::ChatChannel c;
  c.on_payload(qn::net::PacketType::Text, data, size, 1);
  // The same body arrives a second time, so the channel also meets a repeat of whatever it took
  // from the first.
  c.on_payload(qn::net::PacketType::Text, data, size, 2);
  c.on_payload(qn::net::PacketType::TextAck, data, size, 3);
  std::uint8_t out[944];
  std::size_t len = 0;
  qn::net::PacketType type;
  while (c.next_outbound(4, &type, out, sizeof out, &len)) {
  }
  while (c.next_received(&m)) {
  }
}

void fuzz_report(const std::uint8_t* data, std::size_t size) {
  qn::call::quality::Report r;
  if (!qn::call::quality::Report::decode(data, size, &r)) return;
  std::uint8_t again[12];
  // Both sides are compared over 12 bytes, which relies on decode refusing a shorter body.
  if (r.encode(again, sizeof again) != 12 || std::memcmp(again, data, 12)) __builtin_trap();
  qn::call::quality::QualityController q;
  q.set_allowed(true, 0);
  q.on_report(r, 1000);
  q.tick(5000);
}

// Each 4-byte step: op, frame-number offset (two bytes), length.
void fuzz_jitter(const std::uint8_t* data, std::size_t size) {
  qn::call::JitterBuffer jb(data[0] % 20);
  std::uint8_t frame[160] = {};
  std::uint64_t now = 1000;
  for (std::size_t i = 1; i + 4 <= size; i += 4) {
    // High byte first: 0x01 0x02 gives frame 258.
    std::uint32_t n = (data[i + 1] << 8) | data[i + 2];
    now += data[i + 3];
    // The op byte also carries the push mode in its low bit: 3 pushes with mode 1, 6 with mode 0.
    switch (data[i] % 3) {
      case 0:
        // The length byte reaches 255 but frame holds 160, so push must refuse a longer length
        // before it reads.
        jb.push(n, frame, data[i + 3], data[i] & 1, now);
        break;
      case 1:
        jb.skip(n);
        break;
      default: {
        std::uint8_t out[160], mode;
        std::size_t len;
        jb.pop(out, &mode, &len);
        // len starts unset, so pop has to write it even when it has no frame to give.
        if (len > 160) __builtin_trap();
      }
    }
    if (jb.held() < 0 || jb.held() > qn::call::JitterBuffer::kSlots) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      fuzz_text(data + 1, size - 1);
      break;
    case 1:
      fuzz_report(data + 1, size - 1);
      break;
    default:
      // fuzz_jitter reads its first byte unconditionally for the constructor argument, 0 to 19.
      if (size > 1) fuzz_jitter(data + 1, size - 1);
  }
  return 0;
}
