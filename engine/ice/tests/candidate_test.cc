/*
 * Pins down the arithmetic of candidate and pair priorities and the text form of a candidate. The
 * priority tests compare against fixed numbers. The line tests go through to_string and parse in
 * both directions, including what a line cannot carry and which malformed fields are accepted or
 * refused. The address helper turns literals into the binary addresses that candidates hold.
 */
#include "engine/ice/candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace qn::ice {
namespace {

// Failures are only recorded, so after a bad literal the test goes on with an unset address.
net::AddressBytes address(const char* literal, std::uint16_t port) {
  net::Endpoint e;
  net::AddressBytes a;
  EXPECT_TRUE(net::Endpoint::from_literal(literal, port, e)) << literal;
  EXPECT_TRUE(e.to_address(a)) << literal;
  return a;
}

TEST(CandidatePriorityTest, TheAgentsPreferencesGiveTheKnownPriorities) {
  // The priority is type preference * 2^24 + local preference * 2^8 + (256 - component). For a
  // host with 65535 and component 1 that is 126 * 16777216 + 65535 * 256 + 255 = 2130706431.
  // Component 2 ends in 254, or 0xFE. Component 257 keeps its low byte 1 and ends in 0xFF, while
  // 256 keeps 0 and so adds a full 0x100.
  struct Case {
    CandidateType type;
    std::uint32_t local;
    std::uint32_t component;
    std::uint32_t priority;
  } cases[] = {
      {CandidateType::host, kLocalPreferenceHost, 1, 2130706431u},
      {CandidateType::srflx, kLocalPreferenceStunReflexive, 1, 1694498559u},
      {CandidateType::relay, kLocalPreferenceRelay, 1, 16776703u},
      {CandidateType::srflx, kLocalPreferenceTurnReflexive, 1, 1694498047u},
      {CandidateType::prflx, kLocalPreferencePeerReflexive, 1, 1862270975u},
      {CandidateType::host, 70000, 1, 2130706431u},  // capped at 65535
      {CandidateType::host, 65535, 0, 2130706431u},  // 0 counts as 1
      {CandidateType::host, 0, 2, 0x7E0000FEu},
      {CandidateType::host, 0, 257, 0x7E0000FFu},  // only the low 8 bits
      {CandidateType::host, 0, 256, 0x7E000100u},  // 256 - 0, ORed in
      {CandidateType::relay, 65533, 1, 16776703u},
      {static_cast<CandidateType>(9), 65533, 1, 16776703u},  // unknown ranks as relay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_priority(c.type, c.local, c.component), c.priority)
        << static_cast<int>(c.type) << " " << c.local << " " << c.component;
  }
}

TEST(CandidatePriorityTest, PairPriorityAgreesOnBothEnds) {
  // The value is 2^32 * min + 2 * max, plus 1 when the first argument is the larger. Swapping the
  // arguments therefore changes just the last digit, 7 against 6 in the two lines below, so both
  // agents must pass the controlling side's priority first.
  EXPECT_EQ(pair_priority(2130706431u, 2130706431u), 9151314442783293438ull);
  EXPECT_EQ(pair_priority(2130706431u, 1694498559u), 7277815898285539327ull);
  EXPECT_EQ(pair_priority(1694498559u, 2130706431u), 7277815898285539326ull);
  EXPECT_EQ(pair_priority(0, 0), 0u);
}

TEST(CandidateTypeTest, NamesAndOutOfRangeValues) {
  EXPECT_STREQ(candidate_type_name(CandidateType::host), "host");
  EXPECT_STREQ(candidate_type_name(CandidateType::srflx), "srflx");
  EXPECT_STREQ(candidate_type_name(CandidateType::prflx), "prflx");
  EXPECT_STREQ(candidate_type_name(CandidateType::relay), "relay");
  // An unknown value is named like a relay, in step with the priority it gets above.
  EXPECT_STREQ(candidate_type_name(static_cast<CandidateType>(200)), "relay");
}

TEST(CandidateLineTest, WritesTheLineForm) {
  Candidate c;
  c.type = CandidateType::host;
  c.address = address("203.0.113.7", 40000);
  c.priority = 2130706431u;
  c.foundation = "host-0";
  EXPECT_EQ(c.to_string(), "host-0 1 UDP 2130706431 203.0.113.7 40000 typ host");

  c.type = CandidateType::relay;
  c.address = address("2001:db8::7", 3478);
  // An empty foundation is written as "0", because a missing first field would shift the others
  // when the line is read.
  c.foundation = "";
  c.component = 2;
  c.priority = 16776703u;
  EXPECT_EQ(c.to_string(), "0 2 UDP 16776703 2001:db8::7 3478 typ relay");

  // A candidate without an address has no line form. The empty string that results is refused by
  // parse, so it cannot come back as a candidate.
  c.address = net::AddressBytes{};
  EXPECT_EQ(c.to_string(), "");
  EXPECT_FALSE(Candidate::parse("", c));
}

TEST(CandidateLineTest, LongLinesAreCutAt255) {
  Candidate c;
  c.address = address("192.0.2.1", 1);
  c.foundation = std::string(300, 'f');
  // The 300 letters fill the limit before any other field is reached, so the result is cut text
  // and not a readable candidate line.
  EXPECT_EQ(c.to_string(), std::string(255, 'f'));
}

TEST(CandidateLineTest, RoundTripsExceptBaseAndTransportIndex) {
  Candidate c;
  c.type = CandidateType::srflx;
  c.address = address("198.51.100.4", 61000);
  c.base = address("10.0.0.2", 50000);
  c.priority = 1694498559u;
  c.component = 1;
  c.foundation = "srflx-0";
  c.transport_index = 2;
  for (const char* literal : {"198.51.100.4", "2001:db8:1::ab"}) {
    c.address = address(literal, 61000);
    const std::string line = c.to_string();
    // IPv6 addresses are written bare. Brackets would not survive the trip, since parse refuses
    // them.
    EXPECT_EQ(line.find('['), std::string::npos) << line;
    Candidate back;
    ASSERT_TRUE(Candidate::parse(line, back)) << line;
    Candidate want = c;
    // The line carries neither base nor transport index, so parse sets the base to the address
    // itself and leaves the index at 0.
    want.base = c.address;
    want.transport_index = 0;
    EXPECT_EQ(back, want) << line;
  }

  c.foundation.clear();
  Candidate back;
  ASSERT_TRUE(Candidate::parse(c.to_string(), back));
  // The round trip is not exact for an empty foundation: it comes back as the "0" that was written
  // for it.
  EXPECT_EQ(back.foundation, "0");
}

TEST(CandidateLineTest, ReadsAndRefusesLines) {
  // Component and priority are read from leading digits and wrap at 32 bits: "12x" gives 12, -1
  // gives 4294967295 and 4294967297 gives 1. A component that ends up as 0 is refused, as
  // 4294967296 shows, while a priority of 0 is accepted. Ports must lie between 1 and 65535 and do
  // not wrap. Fields after the type are ignored, but a line ending stuck to the type makes it
  // unknown.
  struct Case {
    const char* line;
    bool ok;
    std::uint32_t component;
    std::uint32_t priority;
    std::uint16_t port;
  } cases[] = {
      {"host-0 1 UDP 2130706431 203.0.113.7 40000 typ host", true, 1, 2130706431u, 40000},
      {"a 1 udp 5 203.0.113.7 40000 typ srflx", true, 1, 5, 40000},
      {"\t a\t\t1  UDP 5 203.0.113.7 40000 typ prflx  \t", true, 1, 5, 40000},
      {"a 1 UDP 5 203.0.113.7 40000 typ relay raddr 10.0.0.1 rport 9 generation 0", true, 1, 5,
       40000},
      {"a 1 UDP letters 203.0.113.7 40000 typ host", true, 1, 0, 40000},
      {"a 1 UDP 12x 203.0.113.7 40000 typ host", true, 1, 12, 40000},
      {"a +3 UDP -1 203.0.113.7 40000 typ host", true, 3, 4294967295u, 40000},
      {"a 4294967297 UDP 4294967296 203.0.113.7 40000 typ host", true, 1, 0, 40000},
      {"a 1 UDP 5 203.0.113.7 00080 typ host", true, 1, 5, 80},
      {"a 1 UDP 5 203.0.113.7 65535x typ host", true, 1, 5, 65535},
      {"a 1 UDP 5 ::ffff:192.0.2.5 9 typ host", true, 1, 5, 9},
      {"a 1 TCP 5 203.0.113.7 40000 typ host", false, 0, 0, 0},
      {"a 1 Udp 5 203.0.113.7 40000 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 40000 type host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 40000 typ", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 0 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 65536 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 -80 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 port typ host", false, 0, 0, 0},
      {"a 1 UDP 5 localhost 40000 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 [2001:db8::1] 40000 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 40000 typ HOST", false, 0, 0, 0},
      {"a 0 UDP 5 203.0.113.7 40000 typ host", false, 0, 0, 0},
      {"a x UDP 5 203.0.113.7 40000 typ host", false, 0, 0, 0},
      {"a 4294967296 UDP 5 203.0.113.7 40000 typ host", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 40000 typ host\n", false, 0, 0, 0},
      {"a 1 UDP 5 203.0.113.7 40000 typ host\r", false, 0, 0, 0},
      {"candidate:a 1 UDP 5 203.0.113.7 40000", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Candidate got;
    // The marker shows that a refused line leaves the caller's candidate as it was.
    got.foundation = "untouched";
    ASSERT_EQ(Candidate::parse(c.line, got), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(got.foundation, "untouched") << c.line;
      continue;
    }
    EXPECT_EQ(got.component, c.component) << c.line;
    EXPECT_EQ(got.priority, c.priority) << c.line;
    EXPECT_EQ(got.address.port, c.port) << c.line;
    EXPECT_TRUE(got.base == got.address) << c.line;
  }
  Candidate mapped;
  ASSERT_TRUE(Candidate::parse("a 1 UDP 5 ::ffff:192.0.2.5 9 typ host", mapped));
  // An IPv4-mapped IPv6 literal is stored as plain IPv4, so it can pair with IPv4 candidates.
  EXPECT_EQ(mapped.address.family, 4);
  Candidate v6;
  ASSERT_TRUE(Candidate::parse("x 1 UDP 5 2001:db8::1 9 typ relay", v6));
  EXPECT_EQ(v6.address.family, 6);
  EXPECT_EQ(v6.type, CandidateType::relay);
}

TEST(CandidateLineTest, AFoundationIsKeptVerbatimAndANulRefused) {
  Candidate c;
  ASSERT_TRUE(Candidate::parse("a\r\x01: 1 UDP 5 192.0.2.1 9 typ host", c));
  EXPECT_EQ(c.foundation, "a\r\x01:");
  // The explicit length of 35 keeps the bytes after the NUL. Without it the string would end after
  // the address and be refused for its missing port instead.
  const std::string with_nul("a 1 UDP 5 192.0.2.1\0junk 9 typ host", 35);
  EXPECT_FALSE(Candidate::parse(with_nul, c));
}

}  // namespace
}  // namespace qn::ice
