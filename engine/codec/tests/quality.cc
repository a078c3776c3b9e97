/*
 * Scores a decoded signal by comparing the input's energy with the energy of the error. measure
 * does this for one delay, both over the whole overlap and as a mean over segments, and
 * measure_best repeats it per candidate delay, keeping the best whole-signal SNR. read_pcm
 * assembles samples from the bytes that read_bytes loads.
 */
#include "engine/codec/tests/quality.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace qn::codec::testing {
namespace {

constexpr double kSilentRms = 100.0;  // about -50 dBFS
constexpr double kMinSegDb = -10.0;
constexpr double kMaxSegDb = 35.0;

double ratio_db(double signal, double noise) {
  if (noise <= 0) return std::numeric_limits<double>::infinity();  // identical
  if (signal <= 0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

}  // namespace

Quality measure(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int rate,
                int delay) {
  Quality q;
  q.delay = delay;
  // A delay that leaves no overlap returns the defaults, with only delay filled in.
  if (delay < 0 || decoded.size() <= static_cast<size_t>(delay)) return q;
  size_t n = std::min(input.size(), decoded.size() - delay);
  // 16000 gives 320 samples. rate must be at least 50: a seg of 0 would never advance the loop
  // below.
  size_t seg = static_cast<size_t>(rate / 50);
  double signal = 0;
  double noise = 0;
  double seg_sum = 0;
  for (size_t start = 0; start + seg <= n; start += seg) {
    double s = 0;
    double e = 0;
    for (size_t i = start; i < start + seg; ++i) {
      double x = input[i];
      double err = x - decoded[i + delay];
      s += x * x;
      e += err * err;
    }
    signal += s;
    noise += e;
    // A quiet segment has already been added to signal and noise, so it still counts in snr_db.
    if (std::sqrt(s / seg) < kSilentRms) continue;
    // The clamp turns the infinite ratio of an error-free segment into 35, which keeps the mean
    // finite.
    seg_sum += std::clamp(ratio_db(s, e), kMinSegDb, kMaxSegDb);
    ++q.segments;
  }
  q.snr_db = ratio_db(signal, noise);
  q.seg_snr_db = q.segments > 0 ? seg_sum / q.segments : 0;
  return q;
}

Quality measure_best(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                     int rate, int max_delay) {
  Quality best = measure(input, decoded, rate, 0);
  for (int d = 1; d <= max_delay; ++d) {
    Quality q = measure(input, decoded, rate, d);
    // Strictly greater, so the smallest delay wins a tie.
    if (q.snr_db > best.snr_db) best = q;
  }
  return best;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<int16_t> read_pcm(const std::string& path) {
  std::vector<uint8_t> bytes = read_bytes(path);
  // An odd last byte is dropped.
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return pcm;
}

}  // namespace qn::codec::testing
