// seal and open must not allocate: every call counts global operator new and
// the crypto library's own allocations while a probe is armed.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "engine/crypto/session.h"

namespace {

thread_local bool g_armed = false;
thread_local long g_allocations = 0;

void note() {
  if (g_armed) ++g_allocations;
}

void* counting_malloc(std::size_t n, const char*, int) {
  note();
  return std::malloc(n);
}
void* counting_realloc(void* p, std::size_t n, const char*, int) {
  note();
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

// Must run before the crypto library's first allocation.
const bool g_hooked = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, plain_free) == 1;

struct Probe {
  Probe() {
    g_allocations = 0;
    g_armed = true;
  }
  ~Probe() { g_armed = false; }
  long count() const { return g_allocations; }
};

}  // namespace

void* operator new(std::size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note();
  return std::malloc(n ? n : 1);
}
// The array forms reach these through the library's defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new above is malloc too
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qn::crypto {
namespace {

TEST(SessionAllocationTest, SealAndOpenAllocateNothing) {
  ASSERT_TRUE(g_hooked) << "the crypto library allocated before the hook";
  {
    Probe probe;  // the probe itself sees allocations
    std::vector<int> v(3);
    EXPECT_EQ(probe.count(), 1);
  }
  SessionKeys k1, k2;
  std::uint8_t shared[32] = {1}, n1[32] = {2}, n2[32] = {3}, finished[32];
  derive_session_keys(shared, 32, n1, n2, Role::kCaller, k1, finished);
  derive_session_keys(shared, 32, n1, n2, Role::kCallee, k2, finished);
  Session caller, callee;
  ASSERT_TRUE(caller.init(k1));
  ASSERT_TRUE(callee.init(k2));
  std::uint8_t secret[32] = {4}, context[32] = {5};
  ASSERT_TRUE(caller.rekey_send(secret, context));
  ASSERT_TRUE(callee.rekey_receive(secret, context));

  std::uint8_t body[1200] = {7}, packet[1212], out[1200], type;
  std::size_t len = 0;
  long allocations = 0;
  {
    Probe probe;
    // Through every open path: current key, and the end of the grace
    // period, which drops the previous key inside open.
    for (int i = 0; i < 80; ++i) {
      for (std::size_t n : {std::size_t{0}, std::size_t{33}, std::size_t{172}, std::size_t{1200}}) {
        std::size_t sealed = caller.seal(4, body, n, packet, sizeof packet);
        if (sealed != n + 12 || !callee.open(packet, sealed, &type, out, sizeof out, &len)) {
          ADD_FAILURE() << "round " << i << " size " << n;
        }
      }
    }
    callee.open(packet, 12, &type, out, sizeof out, &len);  // refused: a replay
    allocations = probe.count();
  }
  EXPECT_FALSE(callee.has_previous()) << "the grace period ended inside the loop";
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace qn::crypto
