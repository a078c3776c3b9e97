// Transfers: a 25,600,000-byte file through the incoming service beside
// plain pwrite of its frames (the state saves' flushes show here); keyed
// staging beside raw AES-256-CTR and SHA-256 over the same bytes; photo
// preparation of a 12-megapixel JPEG beside decoding it alone; the picture
// check of a received photo.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/chat/file_key.h"
#include "core/chat/photo.h"
#include "core/chat/transfer_in_service.h"
#include "core/chat/transfer_out.h"
#include "core/qr/testing/pictures.h"
#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/vetted.h"

namespace {

namespace fs = std::filesystem;
namespace ti = ostrelid::chat::transfer_in;
using Bytes = std::vector<std::uint8_t>;

// Equals 40,000 pieces of 640 bytes, the counts written out in the receive and pwrite loops below.
// Change them together, or the loops run past the end of the data or stop short of it.
constexpr std::size_t kFileBytes = 25600000;

// Built on the first call and kept for the whole process. The fixed seed gives the same bytes on
// every run, each the low 8 bits of one draw.
const Bytes& file() {
  static const Bytes data = [] {
    Bytes b(kFileBytes);
    std::mt19937 rng(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return data;
}

// mkdtemp writes the chosen name over the X's, so the template must be a writable array. The
// caller removes the directory.
fs::path scratch() {
  char tmpl[] = "/tmp/transfer-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

void BM_ReceiveFileThroughService(benchmark::State& state) {
  const Bytes& data = file();
  Bytes digest(32);
  // The digest is computed before the loop, so the sender's hashing stays out of the measured
  // time.
  qn::crypto::Sha256::hash(data.data(), data.size(), digest.data());
  const std::string peer(64, 'a');
  for (auto _ : state) {
    // Each iteration gets an empty directory and a new service, so no state carries over from the
    // previous transfer. This setup is not timed.
    state.PauseTiming();
    const fs::path dir = scratch();
    auto svc = ti::Service::open(dir);
    state.ResumeTiming();
    svc->announce(peer, "0123456789abcdef", ti::TransferKind::kFile, data.size(), digest, "f.bin",
                  std::nullopt, true, 0);
    ti::Arrival last;
    // Pieces go in order: piece 1 covers bytes 640 to 1279, and piece 39,999 starts at 25,599,360
    // and ends exactly at the file's end.
    for (std::uint32_t i = 0; i < 40000; ++i) {
      last = svc->piece(peer, "0123456789abcdef", ti::TransferKind::kFile, i, 40000,
                        std::span(data).subspan(std::size_t{i} * 640, 640), false, 0);
    }
    // Each answer overwrites the one before, so only the last piece's answer decides whether the
    // transfer counts as complete.
    if (!std::holds_alternative<ti::Done>(last)) state.SkipWithError("not placed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_ReceiveFileThroughService)->Unit(benchmark::kMillisecond);

// Writes the same 640-byte frames at the same offsets with no fsync, so the time covers the system
// calls but no forced flush to disk.
void BM_PwriteFramesAlone(benchmark::State& state) {
  const Bytes& data = file();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch();
    state.ResumeTiming();
    const int fd = ::open((dir / "f.part").c_str(), O_WRONLY | O_CREAT, 0600);
    for (std::size_t i = 0; i < 40000; ++i) {
      // A short write counts as a failure too. If open failed, fd is -1 and the failure shows up
      // here.
      if (::pwrite(fd, data.data() + i * 640, 640, static_cast<off_t>(i * 640)) != 640) {
        state.SkipWithError("write failed");
      }
    }
    ::close(fd);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_PwriteFramesAlone)->Unit(benchmark::kMillisecond);

void BM_StageKeyedFile(benchmark::State& state) {
  ostrelid::chat::transfer_out::StageMeta meta;
  // One key serves all iterations, and making it is not timed.
  meta.key = ostrelid::chat::file_key::new_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ostrelid::chat::transfer_out::stage("0123456789abcdef", true, file(), meta));
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_StageKeyedFile)->Unit(benchmark::kMillisecond);

void BM_RawCtrAndSha256(benchmark::State& state) {
  const auto key = ostrelid::chat::file_key::new_key();
  // Allocated once outside the loop, so the timing covers the cipher and the hash but not this
  // buffer.
  Bytes out(kFileBytes);
  for (auto _ : state) {
    qn::crypto::AesCtr ctr;
    ctr.init(key.data(), 256);
    std::uint8_t iv[16] = {};
    ctr.process(iv, file().data(), out.data(), out.size());
    std::uint8_t sum[32];
    // The hash reads the plain file again, not the encrypted output, so this is a second full pass
    // over 25,600,000 bytes.
    qn::crypto::Sha256::hash(file().data(), file().size(), sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_RawCtrAndSha256)->Unit(benchmark::kMillisecond);

const Bytes& photo12mp() {
  static const Bytes jpeg = ostrelid::qr::testing::jpeg(ostrelid::qr::testing::canvas(4000, 3000));
  return jpeg;
}

void BM_PreparePhoto12Mp(benchmark::State& state) {
  for (auto _ : state) {
    auto out = ostrelid::chat::photo::prepare(photo12mp());
    if (!out) state.SkipWithError("not prepared");
  }
}
BENCHMARK(BM_PreparePhoto12Mp)->Unit(benchmark::kMillisecond);

void BM_DecodeJpeg12MpAlone(benchmark::State& state) {
  const Bytes& jpeg = photo12mp();
  // Three bytes a pixel: 4000 x 3000 x 3 = 36,000,000 bytes, reused by every iteration.
  Bytes rgb(std::size_t{4000} * 3000 * 3);
  for (auto _ : state) {
    tjhandle tj = tjInitDecompress();
    // A pitch of 0 means tightly packed rows, here 12,000 bytes each, which is what the size of
    // rgb assumes.
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), 4000, 0, 3000, TJPF_RGB, 0) != 0) {
      state.SkipWithError("decode failed");
    }
    tjDestroy(tj);
  }
}
BENCHMARK(BM_DecodeJpeg12MpAlone)->Unit(benchmark::kMillisecond);

// The check a received photo passes before it is placed: a prepared photo
// (1280 x 960), and the largest picture the decoding budget lets through
// (6000 x 4000 of one colour, small enough to come as a photo).
void BM_CheckReceivedPhoto(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the photo is prepared only once.
  static const Bytes prepared = *ostrelid::chat::photo::prepare(photo12mp());
  for (auto _ : state) {
    if (!ostrelid::chat::photo::photo_type(prepared)) state.SkipWithError("refused");
  }
  state.counters["bytes"] = static_cast<double>(prepared.size());
}
BENCHMARK(BM_CheckReceivedPhoto)->Unit(benchmark::kMillisecond);

void BM_CheckReceivedPhotoLargest(benchmark::State& state) {
  static const Bytes flat = [] {
    // The parentheses pick the count-and-value constructor: 72,000,000 bytes, each 200, which
    // makes one even grey.
    ostrelid::qr::testing::Rgb p{6000, 4000, Bytes(std::size_t{6000} * 4000 * 3, 200)};
    return ostrelid::qr::testing::jpeg(p);
  }();
  for (auto _ : state) {
    if (!ostrelid::chat::photo::photo_type(flat)) state.SkipWithError("refused");
  }
  state.counters["bytes"] = static_cast<double>(flat.size());
}
BENCHMARK(BM_CheckReceivedPhotoLargest)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
