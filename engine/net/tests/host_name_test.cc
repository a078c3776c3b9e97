/*
 * Checks is_dns_name and is_ip_literal against one table, so that each text is tried on both.
 */
#include "engine/net/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace qn::net {
namespace {

TEST(HostName, NamesAndAddressesAndWhatIsNeither) {
  struct Row {
    std::string text;
    bool name;
    bool address;
  } rows[] = {
      {"localhost", true, false},
      {"turn.example.org", true, false},
      {"turn.example.org.", true, false},
      {"_turns._tcp.x-1.example", true, false},
      {"127.0.0.1", false, true},
      {"::1", false, true},
      {"2001:db8::7", false, true},
      {"", false, false},
      {".", false, false},
      {"a..b", false, false},
      {"-a.b", false, false},
      {"a-.b", false, false},
      {"relay.test\r\nHost: x", false, false},
      {"relay test", false, false},
      {"relay.test:443", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"1.2.3.256", false, false},
      {"relay/x", false, false},
      {std::string(63, 'a') + ".b", true, false},
      {std::string(64, 'a') + ".b", false, false},
      {std::string(4, '\0'), false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_dns_name(r.text), r.name) << r.text;
    EXPECT_EQ(is_ip_literal(r.text), r.address) << r.text;
  }
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  long_name += "abc";  // 253
  EXPECT_TRUE(is_dns_name(long_name));
  // 25 rounds of ten characters and "abc" make 253. One more letter leaves every label valid, so
  // only the total length of 254 can cause the refusal.
  EXPECT_FALSE(is_dns_name(long_name + "d"));
}

}  // namespace
}  // namespace qn::net
