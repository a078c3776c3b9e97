/*
 * Checks how Endpoint, which wraps a socket address, is read from text, printed, compared,
 * resolved and converted to and from AddressBytes. The cases run without outside name servers:
 * they use literals, localhost and a name the resolver rejects by itself. Several start from a
 * filled output value, to show that a failed call clears it.
 */
#include "engine/net/endpoint.h"
#include "engine/net/testing/test_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qn::net {
namespace {

using testing::literal;

TEST(EndpointTest, ToStringForms) {
  struct Case {
    const char* literal;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"::1", 443, "[::1]:443"},
      {"::ffff:1.2.3.4", 7, "[::ffff:1.2.3.4]:7"},
      {"2001:db8::5", 65535, "[2001:db8::5]:65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(literal(c.literal, c.port).to_string(), c.text);
  EXPECT_EQ(Endpoint{}.to_string(), "<unset>");
  Endpoint oversized;
  // One byte more than the 128 of a sockaddr_storage on Linux, so a length beyond the storage must
  // count as unset.
  oversized.len = 129;
  EXPECT_FALSE(oversized.is_set());
  EXPECT_EQ(oversized.to_string(), "<unset>");
}

TEST(EndpointTest, FromLiteralNeverLooksNamesUp) {
  // Starts out set, so the first failing text shows that from_literal clears it.
  Endpoint e = literal("10.1.2.3", 9);
  for (const char* text : {"", "localhost", "1.2.3.256", "::g"}) {
    EXPECT_FALSE(Endpoint::from_literal(text, 9, e)) << text;
    EXPECT_FALSE(e.is_set()) << "a failed read must leave the endpoint cleared: " << text;
  }
}

TEST(EndpointTest, AddressBytesRoundTripAndMappedForm) {
  AddressBytes a;
  ASSERT_TRUE(literal("192.0.2.9", 3478).to_address(a));
  EXPECT_EQ(a.family, 4);
  EXPECT_EQ(a.port, 3478);
  EXPECT_EQ(0, std::memcmp(a.addr, "\xC0\x00\x02\x09\0\0\0\0\0\0\0\0\0\0\0\0", 16));

  AddressBytes mapped;
  ASSERT_TRUE(literal("::ffff:192.0.2.9", 3478).to_address(mapped));
  EXPECT_EQ(mapped.family, 4);
  EXPECT_TRUE(mapped == a);
  // A mapped address equals its IPv4 form as AddressBytes, but the endpoints differ because
  // same_as does not unmap.
  EXPECT_FALSE(literal("::ffff:192.0.2.9", 3478).same_as(literal("192.0.2.9", 3478)));

  AddressBytes v6;
  ASSERT_TRUE(literal("2001:db8::1", 1).to_address(v6));
  EXPECT_EQ(v6.family, 6);
  Endpoint back;
  ASSERT_TRUE(Endpoint::from_address(v6, back));
  // 28 is the size of sockaddr_in6, and the 16 further down that of sockaddr_in: the length must
  // fit the family, even when back is used again.
  EXPECT_EQ(back.len, 28u);
  EXPECT_TRUE(back.same_as(literal("2001:db8::1", 1)));
  EXPECT_EQ(v6.to_string(), "[2001:db8::1]:1");
  ASSERT_TRUE(Endpoint::from_address(a, back));
  EXPECT_EQ(back.len, 16u);
  EXPECT_EQ(back.to_string(), "192.0.2.9:3478");

  AddressBytes bad = a;
  // Only 4 and 6 are families, so 5 must fail, clear the output and print as unset.
  bad.family = 5;
  EXPECT_FALSE(Endpoint::from_address(bad, back));
  EXPECT_FALSE(back.is_set());
  EXPECT_EQ(bad.to_string(), "<unset>");
  EXPECT_FALSE(Endpoint{}.to_address(bad));
}

TEST(EndpointTest, AddressBytesEquality) {
  AddressBytes a{4, 80, {1, 2, 3, 4}};
  AddressBytes tail = a;
  tail.addr[9] = 7;  // beyond the 4 bytes of an IPv4 address
  EXPECT_TRUE(a == tail);
  AddressBytes other_port = a;
  other_port.port = 81;
  EXPECT_FALSE(a == other_port);
  // With family 6 all 16 address bytes count, so a change in the last one breaks equality.
  AddressBytes six = tail;
  six.family = 6;
  AddressBytes six_b = six;
  EXPECT_TRUE(six == six_b);
  six_b.addr[15] = 1;
  EXPECT_FALSE(six == six_b);
  EXPECT_FALSE(a == six);
}

TEST(EndpointTest, SameAsIgnoresFlowAndScope) {
  Endpoint a = literal("fe80::1", 5), b = literal("fe80::1", 5);
  reinterpret_cast<sockaddr_in6&>(b.storage).sin6_flowinfo = htonl(9);
  reinterpret_cast<sockaddr_in6&>(b.storage).sin6_scope_id = 3;
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(literal("fe80::1", 6)));
  EXPECT_FALSE(a.same_as(Endpoint{}));
  Endpoint short_len = literal("127.0.0.1", 5);
  // Too short for a sockaddr_in, so it must not match even though the stored address and port are
  // the same.
  short_len.len = 8;
  EXPECT_FALSE(short_len.same_as(literal("127.0.0.1", 5)));
}

TEST(EndpointTest, ResolveLocalNamesAndNumbers) {
  std::string error;
  Endpoint e;
  ASSERT_TRUE(Endpoint::resolve("localhost", 5060, e, error)) << error;
  AddressBytes a;
  ASSERT_TRUE(e.to_address(a));
  EXPECT_EQ(a.port, 5060);
  // The hosts file decides which loopback family localhost gives first, so either is accepted.
  EXPECT_TRUE(e.to_string() == "127.0.0.1:5060" || e.to_string() == "[::1]:5060") << e.to_string();

  ASSERT_TRUE(Endpoint::resolve("::1", 7, e, error)) << error;
  EXPECT_EQ(e.to_string(), "[::1]:7");

  std::vector<Endpoint> all;
  ASSERT_TRUE(Endpoint::resolve_all("127.0.0.1", 9, all, error)) << error;
  ASSERT_EQ(all.size(), 1u);
  // A numeric address must give exactly one entry, not one for each socket type.
  EXPECT_EQ(all[0].to_string(), "127.0.0.1:9");
}

TEST(EndpointTest, ResolveFailureTexts) {
  // A label longer than 63 bytes fails inside the resolver before any query.
  const std::string bad = std::string(70, 'a') + ".invalid";
  std::string error;
  Endpoint e = literal("127.0.0.1", 1);
  EXPECT_FALSE(Endpoint::resolve(bad, 5, e, error));
  EXPECT_EQ(error, "cannot resolve '" + bad + ":5'");
  EXPECT_FALSE(e.is_set());
  // Two old entries, so the check for empty below proves that a failure clears the list.
  std::vector<Endpoint> all(2);
  error.clear();
  EXPECT_FALSE(Endpoint::resolve_all(bad, 65535, all, error));
  EXPECT_EQ(error, "cannot resolve '" + bad + ":65535'");
  EXPECT_TRUE(all.empty());
}

TEST(EndpointTest, LocalAddressToward) {
  Endpoint out;
  ASSERT_TRUE(local_address_toward(literal("127.0.0.1", 9), out));
  AddressBytes a;
  ASSERT_TRUE(out.to_address(a));
  // rfind with position 0 tests for a prefix. The port is left open because the kernel picks it;
  // the next check only needs it to be non-zero.
  EXPECT_EQ(a.to_string().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(a.port, 0);
  ASSERT_TRUE(local_address_toward(literal("::1", 9), out));
  EXPECT_EQ(out.to_string().rfind("[::1]:", 0), 0u);
  // An unset target must fail and also clear out, which still holds the IPv6 result from above.
  EXPECT_FALSE(local_address_toward(Endpoint{}, out));
  EXPECT_FALSE(out.is_set());
}

}  // namespace
}  // namespace qn::net
