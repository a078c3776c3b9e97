/*
 * Checks the helpers between the core and the engine's C calls: reading texts out, passing texts
 * in, error values and the engine's description of itself. The reading tests replace the engine
 * with small producers that get a buffer and a capacity and return a length, or a negative number
 * for failure. This shows which capacities the reader asks for and what it does when the second
 * answer differs from the first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "engine/crypto/hmac.h"
#include "engine_binding/engine_info.h"
#include "engine_binding/error.h"
#include "engine_binding/text.h"

namespace qn {
namespace {

// A text producer over a fixed text, recording the capacities it was given.
struct Producer {
  std::string text;
  std::vector<std::int32_t> capacities;
  // Returns the full length even when the copy was cut. With 1000 bytes and capacity 256 it writes
  // 255 and a NUL and returns 1000, which makes the reader call again with 1001.
  std::int32_t operator()(char* buf, std::int32_t cap) {
    capacities.push_back(cap);
    if (buf != nullptr && cap > 0) {
      const std::size_t n = std::min<std::size_t>(text.size(), cap - 1);
      std::memcpy(buf, text.data(), n);
      buf[n] = '\0';
    }
    return static_cast<std::int32_t>(text.size());
  }
};

TEST(ReadCString, OneOrTwoCalls) {
  // 255 is the longest text that fits 256 bytes with its NUL; 256 is the first to need a second
  // call, with 257.
  for (std::size_t len : {0u, 1u, 255u, 256u, 1000u}) {
    Producer p{std::string(len, 'q'), {}};
    auto got = text::read_c_string(std::ref(p));
    ASSERT_TRUE(got.has_value()) << len;
    EXPECT_EQ(*got, p.text) << len;
    if (len < 256) {
      EXPECT_EQ(p.capacities, std::vector<std::int32_t>{256}) << len;
    } else {
      EXPECT_EQ(p.capacities, (std::vector<std::int32_t>{256, static_cast<int>(len) + 1}));
    }
  }
}

TEST(ReadCString, SecondCallShorterOrFailing) {
  int calls = 0;
  auto shrinking = [&](char* buf, std::int32_t cap) -> std::int32_t {
    if (++calls == 1) return 300;
    std::memcpy(buf, "short", 6);
    return 5;
  };
  EXPECT_EQ(text::read_c_string(shrinking), "short");

  calls = 0;
  auto growing = [&](char* buf, std::int32_t cap) -> std::int32_t {
    if (++calls == 1) return 300;
    // The capacity is 301 here, so 300 letters are written and no NUL; the reader has to bound the
    // text itself.
    std::memset(buf, 'g', cap - 1);
    return 400;  // grew: cut to the first length
  };
  EXPECT_EQ(text::read_c_string(growing), std::string(300, 'g'));

  calls = 0;
  auto failing = [&](char*, std::int32_t) -> std::int32_t { return ++calls == 1 ? 300 : -2; };
  EXPECT_FALSE(text::read_c_string(failing).has_value());
  EXPECT_FALSE(text::read_c_string([](char*, std::int32_t) { return -5; }).has_value());
}

TEST(ReadCString, InvalidUtf8BecomesReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                          // cut sequence at the end
      {"\xE2\x82", r},                      // one replacement for a cut 3-byte sequence
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    Producer p{in, {}};
    EXPECT_EQ(text::read_c_string(std::ref(p)), want);
  }
}

TEST(Error, TextAndDebugForm) {
  error::Error e(-6);
  EXPECT_EQ(e.code(), -6);
  EXPECT_EQ(e.text(), "the peer could not prove its identity");
  EXPECT_EQ(e.debug(), "Error(-6)");
  std::ostringstream os;
  os << error::Error(-4);
  EXPECT_EQ(os.str(), "Error(-4)");
  EXPECT_EQ(error::Error(7).text(), "unknown error");
}

TEST(Arguments, TextWithNulNeverReachesEngine) {
  // The length 5 is given because a string built from the bare literal would stop at the NUL.
  EXPECT_FALSE(text::c_argument(std::string("ab\0cd", 5)).has_value());
  EXPECT_EQ(text::c_argument("abc"), "abc");
}

TEST(EngineInfo, VersionAndDescriptionFollowCounters) {
  EXPECT_EQ(api_version(), 10);
  const std::string before = crypto_description();
  ASSERT_FALSE(before.empty());
  std::uint8_t key[32] = {}, out[32];
  // One HMAC between the two descriptions makes the engine hash, which must change the text.
  crypto::hmac_sha256(key, 32, key, 32, out);
  const std::string after = crypto_description();
  EXPECT_NE(before, after);
  EXPECT_NE(after.find(" hashes, "), std::string::npos);
}

}  // namespace
}  // namespace qn
