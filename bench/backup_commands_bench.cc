// The backup commands' bodies on a history of 200 photos of 1 MB, each beside
// the sealing alone on the same archive (names ours/<case> and
// <peer>/<case>, so the ratio is printed):
//   200x1MB_export: export_to (gather, read the photos, archive, seal,
//                   write the file), beside backup::seal of the archive;
//   200x1MB_import: import_from into an empty profile (open, unarchive,
//                   restore the lines and write the photos), beside
//                   backup::open of the sealed file.
// Each run also reports the peak resident memory it reached ("peak_MiB",
// the process's high-water mark reset before the run) and how far that
// rose above what the process held when the run began ("rise_MiB"), and
// the archive's size for scale.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_main.h"
#include "core/backup/archive.h"
#include "core/backup/sealed.h"
#include "core/backup/text.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/commands/backup.h"
#include "engine/net/testing/server_process.h"

namespace {

namespace fs = std::filesystem;
using ostrelid::chat::ChatLine;
using ostrelid::chat::messenger::testing::ChatStack;
using ostrelid::conversations::Conversations;
namespace bc = ostrelid::backup_commands;

constexpr int kPhotos = 200;
constexpr std::size_t kPhotoBytes = 1'000'000;
const std::string kPeer(64, 'e');
const std::string kCode = "M4TR-9QXK-2HWB-ZP7D-VN3C";

// The peak resident memory is reset, then read after the run.
double peak_mib();
double reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_mib();
}
double peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Profile {
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<Conversations> c;
};

struct Lab {
  Lab() {
    server = ostrelid::chat::messenger::testing::test_server();
    src = open(dir.path() + "/src");
    auto& store = src.stack->messenger().history()->store();
    (void)src.stack->session().restore_contact(kPeer, "Peer", false);
    std::vector<std::uint8_t> bytes(kPhotoBytes);
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < kPhotos; ++i) {
      char id[17];
      std::snprintf(id, sizeof id, "%016x", i);
      // Photos do not compress: noise, as a JPEG's bytes look.
      for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
      }
      const fs::path photo = fs::path(dir.path()) / "src/chat-images" / kPeer / (std::string(id) + ".jpg");
      fs::create_directories(photo.parent_path());
      std::ofstream(photo, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ChatLine l = ChatLine::make(id, i % 2 == 0, "", 1000 + i);
      l.at_us = (1000 + i) * 1000;
      l.kind = ostrelid::chat::Kind::kImage;
      l.progress = 1;
      l.image_path = photo.string();
      (void)store.upsert(kPeer, l);
    }
    folder = fs::path(dir.path()) / "Downloads";
    fs::create_directories(folder);
  }
  Profile open(const std::string& path) {
    ostrelid::chat::messenger::testing::ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(*server)};
    options.tasks = false;
    Profile p;
    p.stack = ChatStack::open(rt, path, options);
    p.c = Conversations::make(p.stack->shared_session(), p.stack->shared_messenger());
    return p;
  }
  // The archive export_to seals, built the same way.
  std::vector<std::uint8_t> archive() {
    auto gathered = src.c->backup();
    const auto& [data, listed] = *gathered;
    std::vector<std::vector<std::uint8_t>> held;
    std::vector<ostrelid::backup::Photo> photos;
    held.reserve(listed.size());
    for (const auto& [id, path] : listed) {
      std::ifstream in(path, std::ios::binary);
      held.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      photos.push_back({id, held.back()});
    }
    return ostrelid::backup::archive(ostrelid::backup::encode(data), photos);
  }

  qn::net::testing::TempDir dir;
  ostrelid::runtime::Runtime rt{4};
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  Profile src;
  fs::path folder;
};

Lab& lab() {
  static Lab* l = new Lab();
  return *l;
}

void ours_export(benchmark::State& state) {
  double peak = 0, rise = 0;
  for (auto _ : state) {
    const double before = reset_peak();
    auto exported = bc::export_to(kCode, lab().folder, *lab().src.c);
    peak = std::max(peak, peak_mib());
    rise = std::max(rise, peak_mib() - before);
    if (!exported) return state.SkipWithError("export failed");
    state.PauseTiming();
    fs::remove(exported->path);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["rise_MiB"] = rise;
}

void seal_export(benchmark::State& state) {
  const auto archive = lab().archive();
  double peak = 0, rise = 0;
  for (auto _ : state) {
    const double before = reset_peak();
    auto sealed = ostrelid::backup::seal(archive, kCode);
    peak = std::max(peak, peak_mib());
    rise = std::max(rise, peak_mib() - before);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.counters["peak_MiB"] = peak;
  state.counters["rise_MiB"] = rise;
  state.counters["archive_MB"] = static_cast<double>(archive.size()) / 1e6;
}

std::vector<std::uint8_t> sealed_file() {
  return ostrelid::backup::seal(lab().archive(), kCode);
}

void ours_import(benchmark::State& state) {
  const auto file = sealed_file();
  double peak = 0, rise = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Profile dst = lab().open(lab().dir.path() + "/dst" + std::to_string(n));
    const fs::path data = lab().dir.path() + "/dst" + std::to_string(n++);
    state.ResumeTiming();
    const double before = reset_peak();
    auto restored = bc::import_from(file, kCode, data, *dst.c);
    peak = std::max(peak, peak_mib());
    rise = std::max(rise, peak_mib() - before);
    if (!restored || restored->messages != kPhotos) return state.SkipWithError("import failed");
    state.PauseTiming();
    dst = {};
    fs::remove_all(data);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["rise_MiB"] = rise;
}

void open_import(benchmark::State& state) {
  const auto file = sealed_file();
  double peak = 0, rise = 0;
  for (auto _ : state) {
    const double before = reset_peak();
    auto opened = ostrelid::backup::open(file, kCode);
    peak = std::max(peak, peak_mib());
    rise = std::max(rise, peak_mib() - before);
    if (!opened) return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->bytes().data());
  }
  state.counters["peak_MiB"] = peak;
  state.counters["rise_MiB"] = rise;
}

}  // namespace

BENCHMARK(ours_export)->Name("ours/200x1MB_export")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(seal_export)->Name("backup-seal/200x1MB_export")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ours_import)->Name("ours/200x1MB_import")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(open_import)->Name("backup-open/200x1MB_import")->Unit(benchmark::kMillisecond)->Iterations(3);

OSTRELID_BENCH_MAIN()
