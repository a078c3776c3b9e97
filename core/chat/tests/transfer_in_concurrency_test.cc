// The incoming-transfer service called from several threads at once, as
// the incoming processing, the sweep task and the send path call it.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/chat/tests/store_testing.h"
#include "core/chat/transfer_in_service.h"
#include "core/files/read.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::chat::transfer_in {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes depend only on n and seed, so each run races the same data and the kept files can be
// compared with it later.
Bytes content(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(TransferInConcurrency, FramesFromManyThreadsWhileSweepingAndKeeping) {
  testing::TempDir dir;
  auto svc = Service::open(dir.path());
  const std::string peer(64, 'd');
  constexpr int kTransfers = 6;
  constexpr int kThreads = 4;
  std::vector<Bytes> data;
  for (int t = 0; t < kTransfers; ++t) {
    // The sizes give 91 pieces each, with a last one of 7 * t + 1 bytes: 1 byte for t = 0, 36 for
    // t = 5.
    data.push_back(content(640 * 90 + 7 * t + 1, t));
    Bytes digest(32);
    qn::crypto::Sha256::hash(data[t].data(), data[t].size(), digest.data());
    svc->announce(peer, "a" + std::to_string(t), TransferKind::kFile, data[t].size(), digest,
                  "f.bin", std::nullopt, true, 0);
  }
  std::atomic<int> done{0};
  // Not guarded by a lock: a slot is written by the thread that is told Done for that transfer and
  // read after the joins. A second Done for one transfer would show in the count below.
  std::vector<std::filesystem::path> paths(kTransfers);
  std::atomic<bool> feeding{true};
  std::vector<std::thread> threads;
  // Every thread sends every frame of every transfer, in its own order, so
  // the same pieces race each other.
  for (int th = 0; th < kThreads; ++th) {
    // th is captured by value because the loop changes it. The rest is captured by reference and
    // has to outlive the joins below.
    threads.emplace_back([&, th] {
      std::vector<std::pair<int, std::uint32_t>> order;
      for (int t = 0; t < kTransfers; ++t) {
        for (std::uint32_t i = 0; i < pieces_of(data[t].size()); ++i) order.push_back({t, i});
      }
      std::shuffle(order.begin(), order.end(), std::mt19937(th));
      for (const auto& [t, i] : order) {
        const std::size_t at = std::size_t{i} * kPieceBytes;
        const Bytes frame(data[t].begin() + at,
                          data[t].begin() + std::min(at + kPieceBytes, data[t].size()));
        const Arrival a = svc->piece(peer, "a" + std::to_string(t), TransferKind::kFile, i,
                                     static_cast<std::uint32_t>(pieces_of(data[t].size())), frame,
                                     false, 1);
        if (const auto* d = std::get_if<Done>(&a)) {
          paths[t] = d->path;
          ++done;
        }
        EXPECT_FALSE(std::holds_alternative<Corrupt>(a));
      }
    });
  }
  std::thread side([&] {
    int n = 0;
    while (feeding) {
      // Pieces carry the time 1, so at 20 s the transfers look long quiet and the sweep acts on
      // them while their frames still come in.
      svc->sweep(20'000 + n);
      svc->keep_own(peer, "b" + std::to_string(n % 8), true, "own.txt", data[0]);
      ++n;
    }
  });
  // The feeders are joined before the flag is cleared, so sweeping and keeping go on for as long
  // as frames arrive. The side thread ends only by that flag.
  for (auto& t : threads) t.join();
  feeding = false;
  side.join();
  EXPECT_EQ(done.load(), kTransfers);
  for (int t = 0; t < kTransfers; ++t) {
    const auto bytes = files::read_whole(paths[t].string()).bytes;
    ASSERT_TRUE(bytes) << t;
    EXPECT_EQ(*bytes, std::string(data[t].begin(), data[t].end())) << t;
  }
}

TEST(TransferInConcurrency, TwoFirstSweepsReadTheDiskOnce) {
  testing::TempDir dir;
  const std::string peer(64, 'd');
  {
    // The scope releases the first service, so the next one can know the 20 transfers only from
    // their files.
    auto first = Service::open(dir.path());
    for (int t = 0; t < 20; ++t) {
      first->announce(peer, "c" + std::to_string(t), TransferKind::kImage, 5000, std::nullopt,
                      std::nullopt, std::nullopt, true, 0);
    }
  }
  auto svc = Service::open(dir.path());
  std::vector<Need> a, b;
  // Each thread fills its own vector, and both are read only after the joins.
  std::thread one([&] { a = svc->sweep(60'000); });
  std::thread two([&] { b = svc->sweep(60'000); });
  one.join();
  two.join();
  EXPECT_EQ(svc->disk_loads(), 1);
  // Both saw the whole disk, and each transfer was asked for once.
  EXPECT_EQ(a.size() + b.size(), 20u);
}

}  // namespace
}  // namespace ostrelid::chat::transfer_in
