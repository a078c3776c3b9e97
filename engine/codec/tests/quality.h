// Test helper: objective quality of a decoded signal against its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qn::codec::testing {

struct Quality {
  double snr_db = 0;      // over the whole signal
  double seg_snr_db = 0;  // mean of per-segment SNRs, silent segments skipped
  int delay = 0;          // samples by which the decoded signal lags its input
  int segments = 0;       // segments counted in seg_snr_db
};

// Compares decoded[delay + n] with input[n]. Segments are 20 ms at `rate`;
// a segment's SNR is held within -10..35 dB, and segments whose input is
// below about -50 dBFS are left out.
Quality measure(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int rate,
                int delay = 0);

// The delay in 0..max_delay with the best SNR, and the quality at it.
Quality measure_best(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                     int rate, int max_delay);

// Raw mono signed 16-bit little-endian PCM, and raw bytes; empty when unreadable.
std::vector<int16_t> read_pcm(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

}  // namespace qn::codec::testing
