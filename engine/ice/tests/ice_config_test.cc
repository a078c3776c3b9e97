/*
 * Checks how STUN and TURN URIs become IceServer values, and how IceConfig merges, orders, parses
 * and bootstraps lists of them. Most tests flatten the result to text with show and compare that,
 * so one string pins kind, host, port, transport and list order together. The URI table drives
 * from_uri directly, while the list tests build entries through the server helper or feed text to
 * the parse and merge_fetched functions. Every test makes its own values, so none relies on
 * another having run.
 */
#include "engine/ice/ice_config.h"

#include <gtest/gtest.h>

#include <string>

namespace qn::ice {
namespace {

// The enum values index the name arrays, so both arrays must keep the order of ServerKind and
// ServerTransport; an enumerator with no name here would read past the end. Credentials are left
// out, so tests that use this overload check them separately.
std::string show(const IceServer& s) {
  static const char* kinds[] = {"stun", "turn"};
  static const char* transports[] = {"udp", "tcp", "tls"};
  return std::string(kinds[static_cast<int>(s.kind)]) + " " + s.host + " " +
         std::to_string(s.port) + " " + transports[static_cast<int>(s.transport)];
}

// Servers print in stored order, which lets a single string comparison test sorting. An empty
// username or credential prints no field at all.
std::string show(const IceConfig& c) {
  std::string out;
  for (const IceServer& s : c.servers)
    out += show(s) + (s.username.empty() ? "" : " u=" + s.username) +
           (s.credential.empty() ? "" : " c=" + s.credential) + "\n";
  return out;
}

TEST(IceServerUriTest, ReadsAndRefuses) {
  // Without a port, stun and turn get 3478 and the "s" schemes 5349. The first transport parameter
  // wins, so "tcp&transport=udp" gives tcp; unknown parameters are ignored, but an unsupported
  // transport value refuses the URI. On turns, transport=tcp still means tls and udp is refused.
  // Ports run from 1 to 65535 with leading zeros allowed, and an IPv6 host needs its brackets.
  struct Case {
    const char* uri;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"stun:Stun.Example.ORG", "stun stun.example.org 3478 udp"},
      {"  STUN:example.org:19302\r\n", "stun example.org 19302 udp"},
      {"stuns:example.org", "stun example.org 5349 tls"},
      {"turn:example.org", "turn example.org 3478 udp"},
      {"turns:example.org:443?transport=tcp", "turn example.org 443 tls"},
      {"turns:example.org:443?transport=udp", nullptr},
      {"turns:example.org?transport=TCP", "turn example.org 5349 tls"},
      {"turn:example.org?transport=TCP", "turn example.org 3478 tcp"},
      {"turn:example.org?transport=sctp", nullptr},
      {"turn:example.org?foo=bar", "turn example.org 3478 udp"},
      {"turn:example.org?transport", "turn example.org 3478 udp"},
      {"turn:example.org?transport=tcp&transport=udp", "turn example.org 3478 tcp"},
      {"turn:example.org?a=b&Transport=tcp", "turn example.org 3478 tcp"},
      {"turn:example.org?", "turn example.org 3478 udp"},
      {"stun:[2001:DB8::1]:3478", "stun 2001:db8::1 3478 udp"},
      {"stun:[2001:db8::1]", "stun 2001:db8::1 3478 udp"},
      {"stuns:[2001:db8::1]", "stun 2001:db8::1 5349 tls"},
      {"stun:2001:db8::1", nullptr},
      {"stun:[2001:db8::1]x", nullptr},
      {"stun:[2001:db8::1]:", nullptr},
      {"stun:[2001:db8::1", nullptr},
      {"stun:[]:3478", nullptr},
      {"stun://example.org", nullptr},
      {"stun:example.org:0", nullptr},
      {"stun:example.org:65536", nullptr},
      {"stun:example.org:123456", nullptr},
      {"stun:example.org:", nullptr},
      {"stun:example.org:00080", "stun example.org 80 udp"},
      {"stun:example.org:+80", nullptr},
      {"stun:user@example.org", nullptr},
      {"stun:exa mple.org", nullptr},
      {"stun:example.org/x", nullptr},
      {"stun:exa#mple.org", nullptr},
      {"stun:exa?mple.org", "stun exa 3478 udp"},
      {"stun:caf\xc3\xa9.example", "stun caf\xc3\xa9.example 3478 udp"},
      {"stun:", nullptr},
      {"http:example.org", nullptr},
      {"stunx:example.org", nullptr},
      {"example.org", nullptr},
  };
  for (const Case& c : cases) {
    IceServer s;
    // The marker shows that a refused URI leaves the caller's host as it was.
    s.host = "untouched";
    ASSERT_EQ(IceServer::from_uri(c.uri, s), c.want != nullptr) << c.uri;
    if (c.want != nullptr) {
      EXPECT_EQ(show(s), c.want) << c.uri;
      EXPECT_TRUE(s.username.empty() && s.credential.empty());
    } else {
      EXPECT_EQ(s.host, "untouched") << c.uri;
    }
  }
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. The credentials are
// set after from_uri, which leaves both empty.
IceServer server(const char* uri, const char* username = "", const char* credential = "") {
  IceServer s;
  EXPECT_TRUE(IceServer::from_uri(uri, s)) << uri;
  s.username = username;
  s.credential = credential;
  return s;
}

TEST(IceConfigTest, AddMergesTheSameServer) {
  IceConfig c;
  c.add(server("turn:relay.example.org", "a", "p"));
  // Host case and a spelled-out default port don't make a different server, so this merges with
  // the first entry. The username "b" replaces "a", while the empty credential leaves "p" in
  // place.
  c.add(server("turn:RELAY.example.org:3478", "b"));
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].username, "b");
  EXPECT_EQ(c.servers[0].credential, "p");
  // Adding the server again with no credentials must not erase the stored ones.
  c.add(server("turn:relay.example.org"));
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].username, "b");
  // Transport and kind are both part of a server's identity, so these two adds take the list from
  // one entry to three.
  c.add(server("turn:relay.example.org?transport=tcp"));
  c.add(server("stun:relay.example.org"));
  EXPECT_EQ(c.servers.size(), 3u);
}

TEST(IceConfigTest, OrderIsCostThenHostThenPort) {
  // The servers go in as the reverse of the expected order, so a list that merely kept insertion
  // order would fail.
  IceConfig c;
  c.add(server("turns:a.example"));
  c.add(server("turn:b.example?transport=tcp"));
  c.add(server("turn:c.example"));
  c.add(server("stun:d.example"));
  EXPECT_EQ(show(c),
            "stun d.example 3478 udp\n"
            "turn c.example 3478 udp\n"
            "turn b.example 3478 tcp\n"
            "turn a.example 5349 tls\n");

  // Transport weighs more than kind: "turn v" over udp comes before "stun x" over tcp. Within one
  // transport stun precedes turn, then host decides, then port, which is why "u 9" still precedes
  // "uu 3478".
  IceConfig d;
  for (const char* uri :
       {"stuns:z", "turn:y?transport=tcp", "stun:x?transport=tcp", "turns:w", "turn:v", "stun:u:9",
        "stun:u:8", "stun:uu", "stun:\xc3\xa9", "stun:U:7"}) {
    d.add(server(uri));
  }
  EXPECT_EQ(show(d),
            "stun u 7 udp\n"
            "stun u 8 udp\n"
            "stun u 9 udp\n"
            "stun uu 3478 udp\n"
            "stun \xc3\xa9 3478 udp\n"  // bytes above 0x7f sort last
            "turn v 3478 udp\n"
            "stun x 3478 tcp\n"
            "turn y 3478 tcp\n"
            "stun z 5349 tls\n"
            "turn w 5349 tls\n");
}

TEST(IceConfigTest, ParseSkipsCommentsBlankAndBadLines) {
  // If the tabbed line were accepted here, it would merge into the 3479 entry and show would print
  // its username and credential. In the last line the "#" starts a comment, which leaves "stun:"
  // with no host.
  const IceConfig c = IceConfig::parse(
      "# servers\n"
      "   turn:relay.example.org:3479  # the main one\n"
      "\n"
      "bogus line\n"
      "stun:stun.example.org\r\n"
      "turn:relay.example.org:3479\tuser\tpass\n"
      "stun:#not-a-host\n");
  EXPECT_EQ(show(c), "stun stun.example.org 3478 udp\nturn relay.example.org 3479 udp\n");
  EXPECT_TRUE(IceConfig::parse("").servers.empty());
  EXPECT_TRUE(IceConfig::parse("\n\n# nothing\n").servers.empty());
}

TEST(IceConfigTest, ParseExReadsTabSeparatedCredentials) {
  // Only the first two tabs split a line, so later tabs stay in the credential, as in "x\ty\tz".
  // Spaces around a field are trimmed, and an empty middle field keeps the credential in its own
  // place.
  const IceConfig c = IceConfig::parse_ex(
      "turn:a.example\n"
      "turn:b.example \t bob \n"
      "turn:c.example\tcarol\tsecret \n"
      "turn:d.example\tdave\tx\ty\tz\n"
      "turn:e.example\t\tonly-credential\n"
      "turn:f.example\teve\tpass # comment\n"
      "nonsense\tuser\tpass\n");
  EXPECT_EQ(show(c),
            "turn a.example 3478 udp\n"
            "turn b.example 3478 udp u=bob\n"
            "turn c.example 3478 udp u=carol c=secret\n"
            "turn d.example 3478 udp u=dave c=x\ty\tz\n"
            "turn e.example 3478 udp c=only-credential\n"
            "turn f.example 3478 udp u=eve c=pass\n");
}

TEST(IceConfigTest, BootstrapAndMerge) {
  const IceConfig built_in = IceConfig::bootstrap();
  ASSERT_EQ(built_in.servers.size(), 3u);
  int ports_19302 = 0, ports_3478 = 0;
  for (const IceServer& s : built_in.servers) {
    EXPECT_EQ(s.kind, ServerKind::stun);
    EXPECT_EQ(s.transport, ServerTransport::udp);
    // Each comparison adds 0 or 1, so the counts don't depend on the order of the built-in
    // servers.
    ports_19302 += s.port == 19302;
    ports_3478 += s.port == 3478;
  }
  EXPECT_EQ(ports_19302, 2);
  EXPECT_EQ(ports_3478, 1);

  // Empty or unusable fetched text must still yield the complete built-in list.
  EXPECT_EQ(IceConfig::merge_fetched("").servers, built_in.servers);
  EXPECT_EQ(IceConfig::merge_fetched("junk\nmore junk").servers, built_in.servers);

  // A fetched entry naming a built-in server merges into it.
  IceServer same = built_in.servers[0];
  // The line is rebuilt from the entry's own host and port, so the test needn't name a built-in
  // host. The scheme can be fixed because the loop above found only stun over udp.
  std::string line = "stun:" + same.host + ":" + std::to_string(same.port) + "\tu\tc\n";
  const IceConfig merged = IceConfig::merge_fetched_ex(line + "turn:relay.example\tu2\tc2\n");
  // Three built-in servers plus one new relay make four. The relay lands at index 3 because turn
  // sorts after stun on the same transport, and gaining credentials doesn't move entry 0.
  ASSERT_EQ(merged.servers.size(), 4u);
  EXPECT_EQ(merged.servers[0].host, same.host);
  EXPECT_EQ(merged.servers[0].username, "u");
  EXPECT_EQ(merged.servers[0].credential, "c");
  EXPECT_EQ(show(merged.servers[3]), "turn relay.example 3478 udp");
  EXPECT_EQ(merged.servers[3].username, "u2");

  // Without the credential form the tab stays in the URI, which then fails.
  EXPECT_EQ(IceConfig::merge_fetched("turn:relay.example\tu\tc").servers.size(), 3u);
}

}  // namespace
}  // namespace qn::ice
