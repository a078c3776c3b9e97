// Reading a code from a 4000 x 3000 photo, step by step, and our triangle
// shrink beside the library resampler it replaces (which aborts on some
// ratios) on the same picture.
#include <benchmark/benchmark.h>
#include <stb_image_resize.h>

#include "core/qr/qr.h"
#include "core/qr/testing/pictures.h"

namespace {

namespace qr = ostrelid::qr;

constexpr std::string_view kLink = "qn://8ZK3M0QW1TB7ZE3VJ5PR9A2XG6CY4D8NH1KS5MF0T7RV3BQ2E9WC";

// The picture is drawn and JPEG-encoded on the first call and then kept, so the benchmarks all
// work from the same bytes.
const std::vector<std::uint8_t>& photo() {
  static const auto jpeg = [] {
    auto rgb = qr::testing::canvas(4000, 3000);
    qr::testing::draw(rgb, kLink, 1500, 700, 30);
    return qr::testing::jpeg(rgb);
  }();
  return jpeg;
}

const qr::Grey& grey_photo() {
  // Decoded once and kept, so the two shrink benchmarks do not pay for JPEG decoding on each
  // iteration.
  static const qr::Grey grey = *qr::load_grey(photo());
  return grey;
}

void BM_ReadQrPhoto(benchmark::State& state) {
  for (auto _ : state) {
    auto text = qr::read_qr(photo());
    // Comparing the text as well as the status makes a wrong read fail like a missing one.
    if (!text.ok() || *text != kLink) state.SkipWithError("the code was not read");
  }
}
BENCHMARK(BM_ReadQrPhoto)->Unit(benchmark::kMillisecond);

void BM_LoadGreyJpeg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qr::load_grey(photo()));
}
BENCHMARK(BM_LoadGreyJpeg)->Unit(benchmark::kMillisecond);

void BM_ShrinkOurs(benchmark::State& state) {
  // From 4000 x 3000 to 1600 x 1200 is a ratio of 2.5 in each direction, the same as in
  // BM_ShrinkLibrary.
  for (auto _ : state) benchmark::DoNotOptimize(qr::shrink(grey_photo(), {1600, 1200}));
}
BENCHMARK(BM_ShrinkOurs)->Unit(benchmark::kMillisecond);

void BM_ShrinkLibrary(benchmark::State& state) {
  // One byte per grey pixel, 1,920,000 in all, allocated before the loop so that only the
  // resampling is timed.
  std::vector<std::uint8_t> out(1600 * 1200);
  for (auto _ : state) {
    // A stride of 0 means rows packed without padding. One channel, no alpha and linear colour
    // space keep the filter working on the plain grey values.
    stbir_resize_uint8_generic(grey_photo().pixels.data(), 4000, 3000, 0, out.data(), 1600, 1200,
                               0, 1, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ShrinkLibrary)->Unit(benchmark::kMillisecond);

void BM_ScanShrunk(benchmark::State& state) {
  // Shrunk before the loop, so the figure is for the scan alone.
  const qr::Grey small = qr::shrink(grey_photo(), {1600, 1200});
  for (auto _ : state) benchmark::DoNotOptimize(qr::scan(small));
}
BENCHMARK(BM_ScanShrunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
