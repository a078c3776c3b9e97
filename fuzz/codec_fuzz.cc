// Peers' speech frames: any bytes must decode (or conceal) without a fault.
#include <cstddef>
#include <cstdint>

#include "engine/codec/g722.h"
#include "engine/codec/lpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::codec::Decoder narrow;
  qn::codec::WideDecoder wide;
  int16_t pcm[qn::codec::kWideFrameSamples];
  // The first byte of each step chooses: a narrowband frame, a wideband
  // frame, or a lost frame of either kind.
  while (size > 0) {
    uint8_t op = data[0] & 3;
    ++data;
    --size;
    if (op == 0 && size >= qn::codec::kFrameBytes) {
      narrow.decode(data, pcm);
      data += qn::codec::kFrameBytes;
      size -= qn::codec::kFrameBytes;
    } else if (op == 1 && size >= qn::codec::kWideFrameBytes) {
      wide.decode(data, pcm);
      data += qn::codec::kWideFrameBytes;
      size -= qn::codec::kWideFrameBytes;
    } else if (op == 2) {
      narrow.conceal(pcm);
    } else {
      wide.conceal(pcm);
    }
  }
  return 0;
}
