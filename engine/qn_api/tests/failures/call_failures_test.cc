// The failure results of the call functions of the C interface, internal
// failures included: allocations on the test's thread are made to fail one
// at a time, and every function must answer with its documented value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "engine/call/testing/loopback_call.h"
#include "engine/qn_api/qn_api.h"

namespace {

// Allocations still to let through before one fails; negative: none fails.
// Only allocations of the chosen kind count.
enum class Kind { kAny, kThrowing, kNothrow };
thread_local long g_fail_in = -1;
thread_local Kind g_kind = Kind::kAny;

bool fail_now(bool nothrow) {
  if (g_fail_in < 0) return false;
  if ((g_kind == Kind::kThrowing && nothrow) || (g_kind == Kind::kNothrow && !nothrow)) {
    return false;
  }
  if (g_fail_in-- > 0) return false;
  g_fail_in = -1;
  return true;
}

}  // namespace

void* operator new(std::size_t n) {
  if (fail_now(false)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_now(true)) return nullptr;
  return std::malloc(n ? n : 1);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new above is malloc too
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qn::call {
namespace {

using testing::LoopbackCall;
using testing::new_identity;

// The results of fn with its k-th allocation failing, for k = 0, 1, ...
// until fn makes fewer than k + 1 allocations. release undoes a success.
std::vector<std::int64_t> under_each_failure(const std::function<std::int64_t()>& fn,
                                             const std::function<void()>& release = {},
                                             Kind kind = Kind::kAny) {
  std::vector<std::int64_t> results;
  for (long k = 0; k < 100000; ++k) {
    g_kind = kind;
    g_fail_in = k;
    const std::int64_t r = fn();
    const bool hit = g_fail_in < 0;
    g_fail_in = -1;
    g_kind = Kind::kAny;
    if (r == 0 && release) release();
    if (!hit) break;
    results.push_back(r);
  }
  return results;
}

// The result of fn with its nothrow allocation number k failing (from 0).
std::int64_t under_nothrow_failure(const std::function<std::int64_t()>& fn, long k) {
  g_kind = Kind::kNothrow;
  g_fail_in = k;
  const std::int64_t r = fn();
  g_fail_in = -1;
  g_kind = Kind::kAny;
  return r;
}

TEST(CallFailures, EveryCallFunctionAnswersWithItsDocumentedValue) {
  qn_identity* id = new_identity();
  LoopbackCall live;
  live.run();
  ASSERT_TRUE(live.both(3, 10000));
  qn_call* proved = live.call[0];
  qn_call* fresh = nullptr;
  ASSERT_EQ(qn_call_answer(id, net::testing::free_udp_port(), &fresh), 0);

  qn_call* out = nullptr;
  const std::function<void()> free_out = [&] {
    qn_call_free(out);
    out = nullptr;
  };
  const auto dial = [&]() -> std::int64_t {
    return qn_call_dial(id, "127.0.0.1", 9, nullptr, &out);
  };
  const auto answer = [&]() -> std::int64_t {
    return qn_call_answer_ex(id, net::testing::free_udp_port(), 0, &out);
  };
  char text[1024];
  std::uint8_t fp[32];
  std::vector<std::uint8_t> frame(QN_CALL_VIDEO_FRAME_MAX);
  std::uint64_t text_id = 0;

  struct Row {
    std::string name;
    std::function<std::int64_t()> run;
    std::int64_t want;
  };
  const Row rows[] = {
      {"dial without an identity", [&] { return qn_call_dial(nullptr, "h", 1, nullptr, &out); },
       -1},
      {"dial an unresolvable host",
       [&] { return qn_call_dial(id, "no-such-host.invalid", 9, nullptr, &out); }, -5},
      // The transport is allocated first, then the call.
      {"dial when the transport cannot be allocated",
       [&] { return under_nothrow_failure(dial, 0); }, -5},
      {"dial when the call cannot be allocated", [&] { return under_nothrow_failure(dial, 1); },
       -2},
      {"answer without a handle address", [&] { return qn_call_answer_ex(id, 1, 0, nullptr); }, -1},
      {"answer when the transport cannot be allocated",
       [&] { return under_nothrow_failure(answer, 0); }, -5},
      {"answer when the call cannot be allocated", [&] { return under_nothrow_failure(answer, 1); },
       -2},
      {"state of no call", [&] { return qn_call_get_state(nullptr); }, 5},
      {"words of no call", [&] { return qn_call_verification_words(nullptr, text, 9); }, -1},
      {"fingerprint of no call", [&] { return qn_call_peer_fingerprint(nullptr, fp); }, -1},
      {"fingerprint into nothing", [&] { return qn_call_peer_fingerprint(proved, nullptr); }, -1},
      {"fingerprint before the handshake", [&] { return qn_call_peer_fingerprint(fresh, fp); }, -8},
      {"text to no call", [&] { return qn_call_send_text(nullptr, "x", &text_id); }, -1},
      {"empty text", [&] { return qn_call_send_text(proved, "", &text_id); }, -1},
      {"text over 928 bytes",
       [&] { return qn_call_send_text(proved, std::string(929, 'a').c_str(), &text_id); }, -1},
      {"next text into 927 bytes", [&] { return qn_call_next_text(proved, text, 927); }, -1},
      {"next text of no call", [&] { return qn_call_next_text(nullptr, text, 1024); }, -1},
      {"delivered on no call", [&] { return qn_call_text_delivered(nullptr, 1); }, 0},
      {"delivered for an unknown id", [&] { return qn_call_text_delivered(proved, 77); }, 0},
      {"failed text of no call", [&] { return std::int64_t(qn_call_next_failed_text(nullptr)); },
       0},
      {"share answer on no call", [&] { return qn_call_video_answer_share(nullptr, 1); }, -1},
      {"share answer with nothing asked", [&] { return qn_call_video_answer_share(proved, 1); },
       -8},
      {"video into a short buffer",
       [&] {
         return qn_call_video_next(proved, frame.data(), QN_CALL_VIDEO_FRAME_MAX - 1, nullptr);
       },
       -1},
      {"video with none waiting",
       [&] { return qn_call_video_next(proved, frame.data(), QN_CALL_VIDEO_FRAME_MAX, nullptr); },
       0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.run(), row.want) << row.name;
    if (out != nullptr) free_out();
  }

  // Every other allocation that fails while a call is made is an internal
  // failure: -5, and no handle.
  struct Making {
    const char* name;
    std::function<std::int64_t()> run;
  } making[] = {{"dial", dial}, {"answer", answer}};
  for (const Making& m : making) {
    std::vector<std::int64_t> results = under_each_failure(m.run, free_out, Kind::kThrowing);
    EXPECT_FALSE(results.empty()) << m.name;
    for (std::size_t k = 0; k < results.size(); ++k) {
      EXPECT_EQ(results[k], -5) << m.name << ", allocation " << k;
    }
  }

  // Running out of memory inside a call's own functions.
  std::vector<std::int64_t> words =
      under_each_failure([&] { return qn_call_verification_words(proved, text, sizeof text); });
  EXPECT_FALSE(words.empty());
  for (std::int64_t r : words) EXPECT_EQ(r, -1) << "verification words";
  // Queuing a text allocates nothing today; should it start to, the result is -2.
  for (std::int64_t r :
       under_each_failure([&] { return qn_call_send_text(proved, "hello", &text_id); })) {
    EXPECT_EQ(r, -2) << "send text";
  }
  EXPECT_GT(qn_call_verification_words(proved, text, sizeof text), 0);
  EXPECT_EQ(qn_call_peer_fingerprint(proved, fp), 0);

  qn_call_free(fresh);
  qn_identity_free(id);
}

}  // namespace
}  // namespace qn::call
