/*
 * Pins down the status texts, the copying rules of write_text and the crypto description. The
 * status test also calls a function compiled as C, which shows that C code can include the header
 * and link to the interface. The description is checked for its layout in this process, where
 * operations may already have been counted, and for zero counts in a separate probe process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

extern "C" int qn_c_header_check(void);

namespace {

TEST(Status, TextsOfEveryCode) {
  const std::pair<int, const char*> table[] = {
      {0, "ok"},
      {-1, "invalid argument"},
      {-2, "out of memory"},
      {-3, "file could not be read or written"},
      {-4, "key generation failed or the identity is corrupt"},
      {-5, "network error"},
      {-6, "the peer could not prove its identity"},
      {-7, "timed out"},
      {-8, "not valid in this state"},
      {-9, "unknown error"},
      {1, "unknown error"},
      {INT32_MIN, "unknown error"},
      {INT32_MAX, "unknown error"},
  };
  // -9 and 1 lie just outside the known range, so a new code -9 must change its row here.
  for (const auto& [code, text] : table) EXPECT_STREQ(qn_status_text(code), text) << code;
  EXPECT_EQ(qn_api_version(), 10);
  EXPECT_EQ(qn_c_header_check(), 1);
}

TEST(TextOutput, CopiesCutsAndQueries) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qn::api::write_text("hello", nullptr, 100), 5);  // pure length query
  EXPECT_EQ(qn::api::write_text("hello", buf, 0), 5);
  EXPECT_EQ(qn::api::write_text("hello", buf, -3), 5);
  EXPECT_EQ(buf[0], 'x');  // nothing written by a query
  // The capacity includes the terminator: 1 holds nothing else, 3 holds "he", and 6 is the first
  // to hold "hello". The result stays 5, which is how a caller notices a cut.
  EXPECT_EQ(qn::api::write_text("hello", buf, 1), 5);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(qn::api::write_text("hello", buf, 3), 5);
  EXPECT_STREQ(buf, "he");
  EXPECT_EQ(qn::api::write_text("hello", buf, 6), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(qn::api::write_text("", buf, 8), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qn::api::write_text("", buf, 8, /*empty_is_error=*/true), -1);
}

TEST(CryptoDescribe, LayoutAndLengthQuery) {
  const int32_t n = qn_crypto_describe(nullptr, 0);
  ASSERT_GT(n, 0);
  // The length leaves out the terminator, hence n + 1. No operation may be counted between the two
  // calls: a count going from 9 to 10 would add a character.
  std::string text(n + 1, '\0');
  ASSERT_EQ(qn_crypto_describe(text.data(), n + 1), n);
  text.resize(n);
  const std::regex layout(
      "OpenSSL; AES: OpenSSL, (in the CPU's AES instructions|constant-time software \\(no "
      "tables\\)); on OpenSSL so far: [0-9]+ AES keys, [0-9]+ hashes, [0-9]+ X25519, [0-9]+ RSA");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(CryptoDescribe, FreshProcessCountsNothing) {
  FILE* p = popen(QN_DESCRIBE_PROBE, "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  // The probe exits with 1 when the text fails or does not fit, so 0 also proves it was complete.
  EXPECT_EQ(pclose(p), 0);
  const std::string text = line;
  EXPECT_NE(text.find("; on OpenSSL so far: 0 AES keys, 0 hashes, 0 X25519, 0 RSA"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("OpenSSL; AES: ", 0), 0u) << text;
}

}  // namespace
