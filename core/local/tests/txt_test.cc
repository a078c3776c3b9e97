// The peer code, our DNS-SD announcement, the reader of found TXT records as
// a table of cases, and the merge of DNS-SD finds into the beacon's list.
#include "core/local/txt.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrelid::lan_txt {
namespace {

using qn::discovery::Peer;
using qn::identity::Fingerprint;

// Each byte is one more than the last, wrapping past 0xFF, so 0xFE gives FE, FF, 00 and so on.
// Unlike a fingerprint of equal bytes, this one shows when bytes are swapped or shifted.
Fingerprint fingerprint_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return Fingerprint(bytes);
}

TEST(PeerCode, IsTheLinkWithoutSchemeInUpperCase) {
  const Fingerprint fp = fingerprint_of(0xA0);
  const std::string code = lan::code_of(fp);
  ASSERT_EQ(code.size(), kCodeLength);
  EXPECT_EQ("qn://" + code, fp.uri());
  for (const char c : code) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(lan::code_of(Fingerprint()), std::string(kCodeLength, '0'));
  std::array<std::uint8_t, 32> ones;
  ones.fill(0xFF);
  // Each character carries five bits, and 256 bits are 51 full characters and one bit over. That
  // bit is followed by four zero bits, so the last character is 16, written G, if the bit is set,
  // and 0 if not.
  EXPECT_EQ(lan::code_of(Fingerprint(ones)), std::string(kCodeLength - 1, 'Z') + "G");
}

TEST(Announcement, NameAndProperties) {
  const std::string code = lan::code_of(fingerprint_of(7));
  EXPECT_EQ(kServiceType, "_qorelqorel._udp.local.");
  EXPECT_EQ(kServiceType.size(), 23u);
  const std::string name = instance_name(code);
  EXPECT_EQ(name, "Ostrelid-" + code.substr(0, 8));
  // Nine characters of prefix and eight of the code.
  EXPECT_EQ(name.size(), 17u);
  EXPECT_EQ(host_name(code), name + ".local.");
  // A code shorter than eight characters is used whole, without padding or failure, and so is an
  // empty one.
  EXPECT_EQ(instance_name("AB"), "Ostrelid-AB");
  EXPECT_EQ(instance_name(""), "Ostrelid-");
  // Characters, not bytes: a code is ASCII, but a cut never splits one.
  EXPECT_EQ(instance_name("\xC3\xA9"
                          "1234567890"),
            "Ostrelid-\xC3\xA9"
            "1234567");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The data port comes before the call port in the arguments as well as in the pairs, and both
  // are written as plain decimal text.
  EXPECT_EQ(txt(code, 7001, 5060),
            (Pairs{{"v", "1"}, {"fp", code}, {"dp", "7001"}, {"cp", "5060"}}));
  // Port 0 is written as it is. The reader rejects a data port of 0, so such an announcement
  // yields no peer.
  EXPECT_EQ(txt(code, 0, 65535), (Pairs{{"v", "1"}, {"fp", code}, {"dp", "0"}, {"cp", "65535"}}));
}

using Properties = std::map<std::string, std::string>;

// Looks keys up in a map the way read expects. A missing key gives nothing, which differs from a
// key with an empty value. The fingerprint in own is the one whose record read must ignore.
std::optional<Found> read_properties(const Properties& props, const Fingerprint& own) {
  return read(
      [&](std::string_view key) -> std::optional<std::string> {
        const auto it = props.find(std::string(key));
        if (it == props.end()) return std::nullopt;
        return it->second;
      },
      own);
}

// One row changes a single key of a record that is otherwise good, so the result can only come
// from that key.
struct ReadCase {
  const char* name;
  const char* key;
  std::optional<std::string> value;        // nothing: the key is left out
  std::optional<std::uint16_t> call_port;  // nothing: the peer is rejected
  // The default matches the unchanged record. It is compared only when a peer is expected, so rows
  // that are rejected can leave it out.
  std::optional<std::uint16_t> data_port = 7001;
};

// A bad version, code or data port rejects the whole peer, while a bad or missing call port only
// turns into 0 and the peer is kept.
TEST(ReadTxt, TableOfCases) {
  const Fingerprint peer = fingerprint_of(0x31);
  const Fingerprint own = fingerprint_of(0x90);
  const std::string code = lan::code_of(peer);
  std::string lower = code;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string with_i = code, with_l = code, with_o = code, with_u = code, ends_1 = code;
  // I, L, O and U are not in the code's alphabet and must be rejected, not read as similar digits.
  // A 1 at the end is in the alphabet but sets a bit among the four that have to be zero.
  with_i[5] = 'I', with_l[5] = 'L', with_o[5] = 'O', with_u[5] = 'U', ends_1.back() = '1';
  // Makes sure that the 1 put at the end really replaced a valid last character.
  ASSERT_TRUE(code.back() == '0' || code.back() == 'G');

  // Numbers may have spaces around them, Unicode ones included, one plus sign and leading zeros.
  // The version ends at 4294967295, the largest 32-bit value. Codes are not trimmed, only their
  // case is ignored. String literals are split after a \x escape because it would take in the hex
  // digits that follow, such as the 1.
  const std::vector<ReadCase> cases = {
      {"as written", "v", "1", 5060},
      {"version 2", "v", "2", 5060},
      {"version +1 in spaces", "v", " +1 ", 5060},
      {"version in tabs and newlines", "v", "\t1\r\n", 5060},
      {"version in no-break spaces", "v",
       "\xC2\xA0"
       "1"
       "\xE3\x80\x80",
       5060},
      {"version with leading zero", "v", "01", 5060},
      {"largest version", "v", "4294967295", 5060},
      {"version 0", "v", "0", std::nullopt},
      {"version too large", "v", "4294967296", std::nullopt},
      {"version negative", "v", "-1", std::nullopt},
      {"version a sign alone", "v", "+", std::nullopt},
      {"version empty", "v", "", std::nullopt},
      {"version two signs", "v", "++1", std::nullopt},
      {"version a word", "v", "one", std::nullopt},
      {"version inner space", "v", "1 0", std::nullopt},
      {"version missing", "v", std::nullopt, std::nullopt},
      {"code in lower case", "fp", lower, 5060},
      {"code with a trailing space", "fp", code + " ", std::nullopt},
      {"code with a leading space", "fp", " " + code, std::nullopt},
      {"code one short", "fp", code.substr(1), std::nullopt},
      {"code with I", "fp", with_i, std::nullopt},
      {"code with L", "fp", with_l, std::nullopt},
      {"code with O", "fp", with_o, std::nullopt},
      {"code with U", "fp", with_u, std::nullopt},
      {"code ending in 1", "fp", ends_1, std::nullopt},
      {"code as a link", "fp", "qn://" + code, std::nullopt},
      {"own code", "fp", lan::code_of(own), std::nullopt},
      {"code missing", "fp", std::nullopt, std::nullopt},
      {"data port in spaces", "dp", " +7001 ", 5060},
      {"data port 0", "dp", "0", std::nullopt},
      {"data port 65536", "dp", "65536", std::nullopt},
      {"data port 65535", "dp", "65535", 5060, 65535},
      {"data port a word", "dp", "x", std::nullopt},
      {"data port missing", "dp", std::nullopt, std::nullopt},
      {"call port a word", "cp", "sip", 0},
      {"call port too large", "cp", "65536", 0},
      {"call port missing", "cp", std::nullopt, 0},
      {"call port in spaces", "cp", " 9 ", 9},
      {"call port 0", "cp", "0", 0},
  };
  for (const ReadCase& c : cases) {
    // Built anew for each row, so a change made for one case can't reach the next.
    Properties props = {{"v", "1"}, {"fp", code}, {"dp", "7001"}, {"cp", "5060"}};
    if (c.value) {
      props[c.key] = *c.value;
    } else {
      // Leaves the key out altogether; the row with an empty version covers a key that is there
      // without a value.
      props.erase(c.key);
    }
    const std::optional<Found> found = read_properties(props, own);
    // Asks whether a port is expected at all, not whether it is zero: a row that expects call port
    // 0 holds a value and goes on to the checks below.
    if (!c.call_port) {
      EXPECT_FALSE(found.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->fingerprint, peer) << c.name;
    EXPECT_EQ(found->data_port, *c.data_port) << c.name;
    EXPECT_EQ(found->call_port, *c.call_port) << c.name;
  }
}

TEST(ReadTxt, OwnAnnouncementYieldsNothingAndOthersRoundTrip) {
  const Fingerprint own = fingerprint_of(0x44);
  // The map drops the order of the pairs, which does no harm since read asks for each key by name.
  auto as_props = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    return Properties(pairs.begin(), pairs.end());
  };
  EXPECT_FALSE(read_properties(as_props(txt(lan::code_of(own), 7001, 5060)), own));
  // None of these is our own 0x44, and together they cover a first byte at both ends of the range,
  // with 0xFE also wrapping round.
  for (const std::uint8_t first : {0x00, 0x01, 0x7F, 0xFE}) {
    const Fingerprint peer = fingerprint_of(first);
    EXPECT_EQ(read_properties(as_props(txt(lan::code_of(peer), 7002, 1)), own),
              (Found{peer, 7002, 1}));
  }
}

// The call port comes before the data port here, the other way round from txt(). The time seen
// stays 0 for DNS-SD finds, so a value of 99 marks an entry that came from the beacon.
Peer peer(const char* endpoint, std::uint8_t id, std::uint16_t call_port, std::uint16_t data_port,
          std::uint64_t seen = 0) {
  Peer p;
  p.endpoint = endpoint;
  p.fingerprint.fill(id);
  p.last_seen_ms = seen;
  p.port = call_port;
  p.data_port = data_port;
  return p;
}

// The time seen is compared too, so a merge that puts a find in place of the beacon's entry is
// noticed even if the ports agree.
bool same(const Peer& a, const Peer& b) {
  return a.endpoint == b.endpoint && a.fingerprint == b.fingerprint &&
         a.last_seen_ms == b.last_seen_ms && a.port == b.port && a.data_port == b.data_port;
}

void expect_peers(const std::vector<Peer>& got, const std::vector<Peer>& want) {
  // Has to stop here on a mismatch, because the loop indexes both lists by the length of the
  // first. Order counts as well, since entries are compared place by place.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same(got[i], want[i]))
        << i << ": " << got[i].endpoint << " " << got[i].port << " " << got[i].data_port;
  }
}

// Entries are matched by fingerprint, not by endpoint. In the second merge the beacon's peer has
// both ports, so the find with ports 1 and 7009 changes nothing. The other peer starts as 0 and
// 7001, takes only the call port 6001 from its second find, and keeps its first endpoint and data
// port 7001.
TEST(MergeFinds, BeaconFirstThenFillsOnlyEmptyPorts) {
  // The beacon knows A without a data port; DNS-SD announces 7001.
  expect_peers(
      merge({peer("10.0.0.2:5000", 1, 5060, 0, 99)}, {peer("10.0.0.9:7001", 1, 6000, 7001)}),
      {peer("10.0.0.2:5000", 1, 5060, 7001, 99)});
  // Two DNS-SD finds of B and no beacon entry: the second fills only zeros.
  expect_peers(merge({peer("10.0.0.2:5000", 1, 5060, 7000, 99)},
                     {peer("10.0.0.3:7001", 2, 0, 7001), peer("10.0.0.4:7002", 2, 6001, 7002),
                      peer("10.0.0.2:7009", 1, 1, 7009)}),
               {peer("10.0.0.2:5000", 1, 5060, 7000, 99), peer("10.0.0.3:7001", 2, 6001, 7001)});
  // Nothing found over DNS-SD: the beacon's list as it was, in its order.
  expect_peers(merge({peer("b:1", 2, 1, 1), peer("a:1", 1, 0, 0)}, {}),
               {peer("b:1", 2, 1, 1), peer("a:1", 1, 0, 0)});
  expect_peers(merge({}, {}), {});
}

}  // namespace
}  // namespace ostrelid::lan_txt
