// pcm_quality INPUT DECODED RATE [MAX_DELAY]: prints the SNR and segmental SNR
// of a decoded raw PCM file (mono s16le) against its input, at the delay in
// 0..MAX_DELAY (default 0) that gives the best SNR.
#include <cstdio>
#include <cstdlib>

#include "engine/codec/tests/quality.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s INPUT DECODED RATE [MAX_DELAY]\n", argv[0]);
    return 2;
  }
  using namespace qn::codec::testing;
  std::vector<int16_t> input = read_pcm(argv[1]);
  std::vector<int16_t> decoded = read_pcm(argv[2]);
  int rate = std::atoi(argv[3]);
  int max_delay = argc > 4 ? std::atoi(argv[4]) : 0;
  if (input.empty() || decoded.empty() || rate < 50 || max_delay < 0) {
    std::fprintf(stderr, "cannot read the inputs or bad arguments\n");
    return 1;
  }
  Quality q = measure_best(input, decoded, rate, max_delay);
  std::printf("snr %.2f dB  segsnr %.2f dB  delay %d  segments %d\n", q.snr_db, q.seg_snr_db,
              q.delay, q.segments);
  return 0;
}
