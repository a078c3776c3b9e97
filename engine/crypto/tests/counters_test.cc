/*
 * Checks how many primitive operations are counted for a given piece of work, and that the
 * per-packet calls do not allocate. The global allocation operators are replaced for the whole
 * program, but they count only on a thread whose g_armed flag is set. A test therefore does its
 * setup first, arms, runs the work, disarms and only then asserts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/hmac.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"

// Counts allocations made by this thread while armed, to prove the
// per-packet paths allocate nothing.
namespace {
// Thread-local, so allocations on other threads neither disturb the count nor race on it.
thread_local bool g_armed = false;
thread_local int g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_armed) ++g_allocations;
  // malloc(0) may return null, which would look like exhaustion, so a zero request asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_armed) ++g_allocations;
  return std::malloc(n ? n : 1);
}
// Memory now comes from malloc, so each replaced delete form has to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qn::crypto {
namespace {

std::uint64_t hashes() { return vetted_operations(Primitive::kHashes); }

TEST(Counters, HashCountsFollowConstruction) {
  std::uint8_t key[65] = {}, out[32], data[10] = {};
  auto before = hashes();
  Sha256::hash(data, sizeof data, out);
  EXPECT_EQ(hashes(), before + 1);

  before = hashes();
  hmac_sha256(key, 32, data, sizeof data, out);
  EXPECT_EQ(hashes(), before + 3);
  before = hashes();
  hmac_sha256(key, 64, data, sizeof data, out);
  EXPECT_EQ(hashes(), before + 3);
  // A key over 64 bytes is first hashed down to 32, which adds one to the count; 64 bytes still
  // fit the block.
  before = hashes();
  hmac_sha256(key, 65, data, sizeof data, out);
  EXPECT_EQ(hashes(), before + 4);

  // Extract is one HMAC; each 32-byte block of expand is another.
  std::uint8_t okm[70];
  before = hashes();
  // 70 bytes need three 32-byte blocks, so the total is 3 for extract and 9 for expand, 12 in all.
  hkdf_sha256(nullptr, 0, key, 32, nullptr, 0, okm, 70);
  EXPECT_EQ(hashes(), before + 3 + 3 * 3);
  before = hashes();
  // The salt is the HMAC key of extract, so its 65 bytes cost the extra hash there.
  hkdf_sha256(key, 65, key, 32, nullptr, 0, okm, 32);
  EXPECT_EQ(hashes(), before + 4 + 3);
}

TEST(Counters, OutOfRangePrimitivesAreIgnored) {
  std::uint64_t sum = 0;
  // Valid ids are 0 to 3. Summing them shows that the stray calls did not land in a neighbouring
  // counter.
  for (int p = 0; p < 4; ++p) sum += vetted_operations(p);
  count_vetted(-1);
  count_vetted(4);
  EXPECT_EQ(vetted_operations(-1), 0u);
  EXPECT_EQ(vetted_operations(4), 0u);
  std::uint64_t after = 0;
  for (int p = 0; p < 4; ++p) after += vetted_operations(p);
  EXPECT_EQ(after, sum);
}

TEST(Counters, AtomicAcrossThreads) {
  const auto before = vetted_operations(Primitive::kRsa);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) count_vetted(Primitive::kRsa);
    });
  // Joining first makes the final read see all 40000 increments; a lost update would leave it
  // short.
  for (auto& t : threads) t.join();
  EXPECT_EQ(vetted_operations(Primitive::kRsa), before + 40000);
}

TEST(PacketPaths, AllocateNothing) {
  std::uint8_t key[32] = {7}, iv[16] = {}, buf[1200] = {}, tag[32];
  AesCtr ctr;
  ASSERT_TRUE(ctr.init(key, 256));
  HmacSha256 mac;
  g_allocations = 0;
  g_armed = true;
  for (std::size_t len : {33u, 172u, 1200u}) {
    ctr.process(iv, buf, buf, len);
    mac.init(key, 32);
    mac.update(buf, len);
    mac.finish(tag);
    hmac_sha256(key, 32, buf, len, tag);
    (void)secure_equals(tag, buf, 32);
    secure_zero(buf, len);
  }
  // Disarm before the assertion, so that the test framework's own allocations stay out of the
  // count.
  g_armed = false;
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
}  // namespace qn::crypto
