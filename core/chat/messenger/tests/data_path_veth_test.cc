// Two cores, each a chat side in a process of its own inside its own
// network namespace, joined by a veth pair; each namespace drops new
// inbound UDP, as a stateful firewall does. The rendezvous test server and
// the STUN server live on A's side of the pair, reachable from both. A's
// data path to B comes up in call, becomes B's link to A, carries later
// texts instead of the server, and A's hang-up ends B's side of it.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/side_process.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/socket.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chat::messenger {
namespace {

using qn::net::testing::NetNamespace;
using qn::net::testing::wait_for;
using testing::SideOptions;
using testing::SideProcess;

constexpr const char* kA = "198.18.0.1";
constexpr const char* kB = "198.18.0.2";
constexpr int kWaitMs = 30000;

// first_reaches: whether a datagram from a socket of `from` reaches a
// socket of `to` at to_address, before and after the receiver has sent to
// the sender first.
std::pair<bool, bool> first_reaches(const NetNamespace& from, const NetNamespace& to,
                                    const char* from_address, const char* to_address) {
  qn::net::UdpSocket sender, receiver;
  std::string error;
  bool opened = false;
  from.run_inside([&] { opened = sender.open(0, error); });
  to.run_inside([&] { opened = receiver.open(0, error) && opened; });
  if (!opened) return {true, false};
  qn::net::Endpoint to_end, from_end;
  qn::net::Endpoint::from_literal(to_address, receiver.local_port(), to_end);
  qn::net::Endpoint::from_literal(from_address, sender.local_port(), from_end);
  const auto arrives = [&](qn::net::UdpSocket& out, const qn::net::Endpoint& at,
                           qn::net::UdpSocket& in) {
    const std::uint8_t ping[] = {'p'};
    std::uint8_t got[16];
    qn::net::Endpoint source;
    out.send_to(at, ping, sizeof ping);
    return in.recv_from(got, sizeof got, source, 300) > 0;
  };
  const bool unasked = arrives(sender, to_end, receiver);
  // The receiver's datagram opens the flow on its side (and, a reply to
  // the first one, passes the sender's wall).
  arrives(receiver, from_end, sender);
  const bool answered = arrives(sender, to_end, receiver);
  return {unasked, answered};
}

TEST(DataPathVeth, TwoCoresBehindStatefulFirewallsOpenAPathThatCarriesTheirTexts) {
  NetNamespace a_ns, b_ns;
  ASSERT_TRUE(a_ns.ok() && b_ns.ok());
  ASSERT_TRUE(qn::net::testing::join_veth(a_ns, std::string(kA) + "/15", b_ns,
                                          std::string(kB) + "/15"));
  for (const NetNamespace* ns : {&a_ns, &b_ns}) {
    // The default route is where the engine's agents find their host
    // address; past the pair it leads nowhere.
    ASSERT_TRUE(ns->ip({"route", "add", "default", "dev", "veth0"}));
    ASSERT_TRUE(qn::net::testing::unreachable_name_servers(*ns));
  }
  qn::ice::testing::Coturn stun;
  qn::ice::testing::CoturnOptions stun_options;
  stun_options.netns = &a_ns;
  stun_options.public_ip = kA;
  ASSERT_TRUE(stun.start(stun_options)) << stun.log();

  bool walled = false;
  ASSERT_TRUE(a_ns.run_inside([&] { walled = qn::net::testing::drop_new_inbound_udp(stun.port()); }));
  ASSERT_TRUE(walled);
  ASSERT_TRUE(b_ns.run_inside([&] { walled = qn::net::testing::drop_new_inbound_udp(); }));
  ASSERT_TRUE(walled);
  // The walls hold both ways: only a flow that the receiving side opened
  // gets in.
  EXPECT_EQ(first_reaches(a_ns, b_ns, kA, kB), std::make_pair(false, true));
  EXPECT_EQ(first_reaches(b_ns, a_ns, kB, kA), std::make_pair(false, true));

  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  ASSERT_TRUE(a_ns.run_inside([&] { server = testing::test_server(kA); }));
  ASSERT_TRUE(server);
  qn::net::testing::TempDir dir;
  const std::string deployment = dir.write(
      "deployment.json", "{\"stunServers\": [\"stun:" + std::string(kA) + ":" +
                             std::to_string(stun.port()) + "\"]}");
  const std::string env = "OSTRELID_DEPLOYMENT=" + deployment;
  SideProcess a(CHAT_SIDE_TOOL, dir.path() + "/a", *server, SideOptions{a_ns.name(), {env}, {}});
  // B applies texts from links and paths only when pumped.
  SideProcess b(CHAT_SIDE_TOOL, dir.path() + "/b", *server,
                SideOptions{b_ns.name(), {env}, {"manual"}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());

  EXPECT_EQ(a.ask("open " + b.hex(), "opened "), "opened in-call");
  ASSERT_TRUE(wait_for([&] { return b.ask("road " + a.hex(), "road ") == "road link"; }, kWaitMs));
  EXPECT_EQ(b.ask("answering", "answering "), "answering 1");

  const std::string b_uri = b.fingerprint().uri();
  const std::size_t posted = testing::posts(*server, b_uri).size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.command("text " + b.hex() + " over the path " + std::to_string(i)));
  }
  const std::string expected = "texts\tover the path 0\tover the path 1\tover the path 2";
  EXPECT_TRUE(wait_for(
      [&] {
        b.command("pump");
        return b.ask("texts " + a.hex(), "texts") == expected;
      },
      kWaitMs))
      << b.last_line("texts").value_or("");
  // Applied from the path's queue, and none of them went by the server.
  std::size_t pumped = 0;
  for (const auto& l : b.lines_with("pumped ")) pumped += std::stoul(l.substr(7));
  EXPECT_EQ(pumped, 3u);
  EXPECT_EQ(testing::posts(*server, b_uri).size(), posted);

  ASSERT_TRUE(a.command("hangup"));
  EXPECT_TRUE(wait_for([&] { return b.ask("road " + a.hex(), "road ") == "road server"; }, kWaitMs));
  EXPECT_TRUE(wait_for([&] { return b.ask("answering", "answering ") == "answering 0"; }, kWaitMs));
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
