// The sealed backup and the zip reader on a 16 MiB archive, each beside the
// library doing the bare job: one AES-256-GCM message over the same bytes,
// and zlib inflating the same stream.
#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

#include "bench/ratio_main.h"
#include "core/backup/sealed.h"
#include "core/transfer/transfer.h"
#include "core/zip/zip.h"

namespace {

// Times the project's sealing, opening and inflating against bare library calls on data of the
// same size. Sealing and opening work on a fixed byte pattern, while the two inflate cases share
// one deflated fixture, built on first use and then only read. Inputs are made before each timing
// loop, so setup stays out of the figures. The part of a benchmark's name after the slash pairs it
// with its peer; the key derivation stands alone.
constexpr std::size_t kArchive = 16 << 20;
constexpr std::string_view kCode = "M4TR-9QXK-2HWB-ZP7D-VN3C";
// Fixed, so each pass does the same work. GCM breaks when one key and nonce encrypt different
// messages, so this pair is for timing only.
const std::uint8_t kKey[32] = {1, 2, 3};
const std::uint8_t kNonce[12] = {4, 5, 6};

std::vector<std::uint8_t> archive_bytes() {
  std::vector<std::uint8_t> a(kArchive);
  // The product alone repeats every 256 bytes; the shift moves the pattern on by one every 512, so
  // byte 0 is 0 and byte 512 is 1.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return a;
}

void ours_seal(benchmark::State& state) {
  const auto archive = archive_bytes();
  for (auto _ : state) {
    auto file = ostrelid::backup::seal_with(archive, kCode, 1000);
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(state.iterations() * kArchive);
}

void ours_open(benchmark::State& state) {
  // Sealed once, outside the loop, with the same code that open is given, so only opening is
  // timed.
  const auto file = ostrelid::backup::seal_with(archive_bytes(), kCode, 1000);
  for (auto _ : state) {
    auto back = ostrelid::backup::open(file, kCode);
    benchmark::DoNotOptimize(back->bytes().data());
  }
  state.SetBytesProcessed(state.iterations() * kArchive);
}

// Decrypting is fed the plain pattern instead of real ciphertext. That costs the same, since GCM
// runs its counter stream and hash over whatever bytes it gets.
void evp_gcm(benchmark::State& state, bool encrypt) {
  const auto archive = archive_bytes();
  std::vector<std::uint8_t> out(kArchive + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  for (auto _ : state) {
    // Starts a new message on each pass, key setup included; only the context is reused.
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey, kNonce, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, archive.data(), static_cast<int>(archive.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &n);  // the tag check fails on decrypting: no matter
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kArchive);
}

// A deflated archive of compressible data, as another tool would repack it.
struct Deflated {
  // stream is plain as raw DEFLATE data, and archive is a zip file with stream as its one entry.
  std::vector<std::uint8_t> plain, stream, archive;
};

const Deflated& deflated() {
  static const Deflated d = [] {
    Deflated d;
    d.plain.resize(kArchive);
    for (std::size_t i = 0; i < d.plain.size(); ++i) d.plain[i] = "backup text "[i % 12];
    z_stream z{};
    // Negative window bits give a raw stream without zlib's header and checksum, the form a zip
    // entry holds. zlib_inflate must pass the same value.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so a single deflate call with Z_FINISH can write it all.
    d.stream.resize(deflateBound(&z, d.plain.size()));
    z.next_in = d.plain.data();
    z.avail_in = static_cast<uInt>(d.plain.size());
    z.next_out = d.stream.data();
    z.avail_out = static_cast<uInt>(d.stream.size());
    deflate(&z, Z_FINISH);
    d.stream.resize(z.total_out);
    deflateEnd(&z);
    // A stored entry of the stream, then its central header turned to DEFLATE.
    const ostrelid::zip::Entry e{"ostrelid.txt", d.stream};
    d.archive = ostrelid::zip::write({&e, 1});
    // Counts back from the end: 22 bytes of end record, 46 of fixed central header and 12 of name.
    // A longer name, a second entry or an extra field would move it.
    const std::size_t central = d.archive.size() - 22 - 46 - 12;
    const std::uint32_t crc = ostrelid::zip::crc32(d.plain);
    d.archive[central + 10] = 8;
    for (int k = 0; k < 4; ++k) {
      // CRC-32 and uncompressed size, low byte first, both of plain and not of stream: 16 MiB is
      // 0x01000000, written as 0, 0, 0, 1. The compressed size already fits, as the stored entry
      // was the stream itself.
      d.archive[central + 16 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
      d.archive[central + 24 + k] = static_cast<std::uint8_t>(kArchive >> (8 * k));
    }
    return d;
  }();
  return d;
}

void ours_inflate(benchmark::State& state) {
  const Deflated& d = deflated();
  for (auto _ : state) {
    auto got = ostrelid::zip::read(d.archive, "ostrelid.txt", kArchive);
    if (!got) state.SkipWithError("entry did not read");
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(state.iterations() * kArchive);
}

void zlib_inflate(benchmark::State& state) {
  const Deflated& d = deflated();
  std::vector<std::uint8_t> out(kArchive);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    // The cast only suits zlib's non-const field; inflate doesn't write to its input.
    z.next_in = const_cast<Bytef*>(d.stream.data());
    z.avail_in = static_cast<uInt>(d.stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // The checksum over the output is part of the time measured here.
    benchmark::DoNotOptimize(crc32(0, out.data(), static_cast<uInt>(out.size())));
  }
  state.SetBytesProcessed(state.iterations() * kArchive);
}

void ours_derive_key(benchmark::State& state) {
  const std::array<std::uint8_t, 16> salt{7};
  for (auto _ : state) {
    auto key = ostrelid::transfer::derive_key(kCode, salt, ostrelid::transfer::kRounds);
    benchmark::DoNotOptimize(key.span().data());
  }
}

}  // namespace

BENCHMARK(ours_seal)->Name("ours/seal_16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evp_gcm, seal, true)
    ->Name("openssl-evp/seal_16MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ours_open)->Name("ours/open_16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evp_gcm, open, false)
    ->Name("openssl-evp/open_16MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ours_inflate)->Name("ours/inflate_16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_inflate)->Name("zlib/inflate_16MiB")->Unit(benchmark::kMillisecond);
// The 64000 is plain text, while the run uses kRounds, so the name has to be changed by hand if
// that constant does.
BENCHMARK(ours_derive_key)->Name("ours/derive_key_64000_rounds")->Unit(benchmark::kMillisecond);

OSTRELID_BENCH_MAIN()
