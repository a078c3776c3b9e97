// Plays arbitrary packet sequences into a video channel that has accepted
// the peer's video, and checks that what it holds stays within its bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/call/video/video_channel.h"

using namespace qn::call::video;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Makes the channel take the peer's fragments.
void accept_peer(VideoChannel& ch) {
  ch.update(1000, true, true, false);
  std::uint8_t state[8] = {1, 1, kFlagCapable | kFlagAllowed | kFlagSending | kFlagPresent};
  ch.on_packet(kPacketVideoControl, 0, state, sizeof state, 1000);
  std::uint8_t ask[6] = {1, 5, 0, 0, 0, 1};
  ch.on_packet(kPacketVideoControl, 1, ask, sizeof ask, 1000);
  ch.answer_share(true, 1000);
}

}  // namespace

// Input: records of [type bit + time step (1 byte), length (1 byte), body].
// Fragment bodies shorter than a header get a well-formed header in front
// so that reassembly is reached often.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VideoChannel ch;
  accept_peer(ch);
  std::uint64_t now = 1000;
  std::uint32_t counter = 2;
  std::uint8_t out[1200];
  std::size_t i = 0;
  while (i + 2 <= size) {
    bool fragment = data[i] & 0x80;
    now += data[i] & 0x7F;
    std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    std::vector<std::uint8_t> body(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    if (fragment && body.size() >= 7) {
      // frame id, index and size from the input; payload sized to match.
      std::uint32_t bytes = 1 + ((body[4] << 16 | body[5] << 8 | body[6]) % kMaxFrameBytes);
      FragmentHeader h{(body[0] & 1) != 0,
                       false,
                       0,
                       body[1],
                       0,
                       static_cast<std::uint16_t>(fragment_count(bytes)),
                       0,
                       bytes};
      h.index = static_cast<std::uint16_t>((body[2] << 8 | body[3]) % h.count);
      std::vector<std::uint8_t> packet(kFragmentHeaderBytes + h.payload_bytes(), body[0]);
      h.encode(packet.data(), packet.size());
      body = std::move(packet);
    }
    ch.on_packet(fragment ? kPacketVideoFragment : kPacketVideoControl, counter++, body.data(),
                 body.size(), now);
    ch.update(now, true, true, (data[i - 2 - len] & 0x40) != 0);
    std::uint8_t type;
    std::size_t n;
    for (int k = 0; k < 32 && ch.next_outbound(now, &type, out, sizeof out, &n); ++k) {
      check(n <= kMaxBodyBytes);
    }
    check(ch.receiver.partials.size() <= VideoReceiver::kMaxPartials);
    check(ch.receiver.buffered <= VideoReceiver::kMaxBuffered);
    check(ch.receiver.ready.size() <= VideoReceiver::kMaxReady);
    check(ch.owed_acks.size() <= VideoChannel::kMaxOwedAcks);
    if (data[i - 2 - len] & 0x20) {
      std::vector<std::uint8_t> frame;
      FrameInfo info;
      while (ch.next_frame(&frame, &info)) check(!frame.empty() && frame.size() <= kMaxFrameBytes);
    }
  }
  return 0;
}
