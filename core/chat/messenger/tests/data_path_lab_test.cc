// Direct data paths between real engines in labs of network namespaces:
// each in a home of the NAT lab (routed, so host pairs form) with the lab's
// STUN server as the list, and on a veth pair between two namespaces, each
// behind a stateful wall, from this process's threads and between two cores
// in processes of their own.
// The open comes up in call, the answerer registers it as the opener's
// link, texts cross it, and the opener's hang-up clears the link and ends
// the answering side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/side_process.h"
#include "core/local/road_links.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "core/roads/roads.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/nat_lab.h"
#include "engine/net/socket.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::chat::data_path {
namespace {

namespace env = envelope;
using qn::identity::Identity;
using qn::net::testing::wait_for;

// Sides: the opener A and the answerer B, each with its paths and identity;
// B's road table takes the path as A's link.
struct Sides {
  explicit Sides(const Environment& e) : a_paths(e), b_paths(e) {}
  DataPaths a_paths, b_paths;
  session::SharedIdentity a_id{Identity::generate().value()}, b_id{Identity::generate().value()};
  Fingerprint a_fp = a_id.with([](const Identity& i) { return i.fingerprint(); });
  Fingerprint b_fp = b_id.with([](const Identity& i) { return i.fingerprint(); });
  std::shared_ptr<roads::Roads> b_roads = roads::Roads::make();
  lan::RoadLinks b_links{b_roads};
};

TEST(DataPathNatLab, AnOpenBecomesTheAnswerersLinkAndCarriesTexts) {
  qn::ice::testing::NatLab lab;
  ASSERT_EQ(lab.start(false), "");
  Environment e = engine_environment();
  e.builtin_stun = {lab.uri("stun")};
  Sides sides(e);
  auto& [a_paths, b_paths, a_id, b_id, a_fp, b_fp, b_roads, b_links] = sides;

  std::mutex m;
  std::vector<std::string> b_texts;
  std::atomic<bool> b_done{false};
  std::thread b_thread;
  const SendSignal b_send = [&](const std::string& text) {
    auto got = env::ChatEnvelope::decode(text);
    if (!got) return false;
    if (const auto* dpa = std::get_if<env::Dpa>(&got->value())) {
      a_paths.on_answer(dpa->id, b_fp.hex(), {dpa->ufrag, dpa->password, dpa->candidates});
    } else if (const auto* dpx = std::get_if<env::Dpx>(&got->value())) {
      a_paths.on_decline(dpx->id, b_fp.hex());
    }
    return true;
  };
  const SendSignal a_send = [&](const std::string& text) {
    auto got = env::ChatEnvelope::decode(text);
    if (!got || !std::holds_alternative<env::Dpo>(got->value())) return false;
    const auto& dpo = std::get<env::Dpo>(got->value());
    EXPECT_LE(text.size(), kMaxSignalText);
    for (const auto& line : dpo.candidates) EXPECT_TRUE(keeps_candidate(line)) << line;
    Offer offer{dpo.id, {dpo.ufrag, dpo.password, dpo.candidates}};
    b_thread = std::thread([&, offer] {
      lab.in_home(1, [&] {
        b_paths.answer(b_id, a_fp, offer, false, {}, b_send, b_links,
                       [&](const Fingerprint& from, std::vector<std::string> texts) {
                         EXPECT_EQ(from, a_fp);
                         std::lock_guard lock(m);
                         for (auto& t : texts) b_texts.push_back(std::move(t));
                       });
      });
      b_done = true;
    });
    return true;
  };

  std::shared_ptr<lan::LinkCall> call;
  ASSERT_TRUE(lab.in_home(0, [&] { call = a_paths.open(a_id, b_fp, "d1", false, {}, a_send); }));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->state(), qn::call::CallState::InCall);
  EXPECT_EQ(call->peer(), b_fp);
  EXPECT_EQ(a_paths.pending_count(), 0u);
  ASSERT_TRUE(wait_for(
      [&] { return std::holds_alternative<roads::Road::Link>(b_roads->to(a_fp.hex()).value); },
      10000));
  EXPECT_EQ(b_paths.answering_count(a_fp.hex()), 1u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call->engine()->send_text("over the path " + std::to_string(i)).ok());
  EXPECT_TRUE(wait_for(
      [&] {
        std::lock_guard lock(m);
        return b_texts.size() == 3;
      },
      10000));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(b_texts, (std::vector<std::string>{"over the path 0", "over the path 1",
                                                 "over the path 2"}));
  }

  call->hangup();
  EXPECT_TRUE(wait_for([&] { return b_done.load(); }, 30000));
  if (b_thread.joinable()) b_thread.join();
  EXPECT_TRUE(b_roads->to(a_fp.hex()).is_server());
  EXPECT_EQ(b_paths.answering_count(), 0u);
}

// InSide runs a function on a thread inside side 0 (A) or 1 (B).
using InSide = std::function<bool(int, const std::function<void()>&)>;

// With both sides dropping new inbound UDP, as stateful routers do, a side
// is reached only where it has sent to the other first. The offer's lines
// added before gathering are forgotten by it, so an answerer in that order
// never checks toward the opener and no pair forms; in the mended order
// (credentials, gathering, then the lines) both check and one forms.
void only_lines_added_after_gathering_connect(const Environment& e, const InSide& in_side) {
  for (const bool mended : {false, true}) {
    SCOPED_TRACE(mended ? "mended order" : "offer's lines before gathering");
    Sides sides(e);
    auto& [a_paths, b_paths, a_id, b_id, a_fp, b_fp, b_roads, b_links] = sides;
    std::thread b_thread;
    std::atomic<bool> b_paired{false};
    const auto answer_in_order = [&](const Offer& offer) {
      if (mended) {
        const SendSignal send = [&](const std::string& text) {
          auto got = env::ChatEnvelope::decode(text);
          if (got && std::holds_alternative<env::Dpa>(got->value())) {
            const auto& dpa = std::get<env::Dpa>(got->value());
            a_paths.on_answer(dpa.id, b_fp.hex(), {dpa.ufrag, dpa.password, dpa.candidates});
          }
          return true;
        };
        b_paths.answer(b_id, a_fp, offer, true, {}, send, b_links,
                       [](const Fingerprint&, std::vector<std::string>) {});
        return;
      }
      auto agent_b = agent(e, {}, false);
      ASSERT_TRUE(agent_b);
      apply(*agent_b, offer.remote);
      auto local = gather(*agent_b);
      ASSERT_TRUE(local);
      a_paths.on_answer(offer.id, b_fp.hex(), {local->ufrag, local->password, local->candidates});
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kChecksInCallMs)) {
        auto selected = agent_b->check(kCheckStepMs);
        if (selected && *selected) b_paired = true;
      }
    };
    const SendSignal a_send = [&](const std::string& text) {
      auto got = env::ChatEnvelope::decode(text);
      if (!got || !std::holds_alternative<env::Dpo>(got->value())) return false;
      const auto& dpo = std::get<env::Dpo>(got->value());
      Offer offer{dpo.id, {dpo.ufrag, dpo.password, dpo.candidates}};
      b_thread = std::thread([&, offer] { in_side(1, [&] { answer_in_order(offer); }); });
      return true;
    };
    std::shared_ptr<lan::LinkCall> call;
    ASSERT_TRUE(in_side(0, [&] { call = a_paths.open(a_id, b_fp, "e1", true, {}, a_send); }));
    EXPECT_EQ(static_cast<bool>(call), mended);
    if (call) call->hangup();
    if (b_thread.joinable()) b_thread.join();
    EXPECT_FALSE(b_paired.load());
  }
}

TEST(DataPathNatLab, BehindStatefulFirewallsOnlyLinesAddedAfterGatheringConnect) {
  qn::ice::testing::NatLab lab;
  ASSERT_EQ(lab.start(false), "");
  for (int side = 0; side < 2; ++side) {
    bool ok = false;
    ASSERT_TRUE(lab.in_home(side, [&] { ok = qn::net::testing::drop_new_inbound_udp(); }));
    ASSERT_TRUE(ok);
  }
  Environment e = engine_environment();
  e.builtin_stun = {lab.uri("stun")};
  only_lines_added_after_gathering_connect(
      e, [&](int side, const std::function<void()>& fn) { return lab.in_home(side, fn); });
}

// Two namespaces joined by a veth pair, A on 198.18.0.1 and B on
// 198.18.0.2, each with a default route over it (where the engine's agents
// find their host address) that leads nowhere past the pair, and a wall
// dropping new inbound UDP; a STUN server on A's side is open to both.
struct VethPair {
  static constexpr const char* kAddress[2] = {"198.18.0.1", "198.18.0.2"};

  std::string start() {
    using namespace qn::net::testing;
    if (!ns[0].ok() || !ns[1].ok()) return "cannot make the namespaces";
    if (!join_veth(ns[0], std::string(kAddress[0]) + "/15", ns[1],
                   std::string(kAddress[1]) + "/15")) {
      return "cannot join the namespaces";
    }
    for (const NetNamespace& n : ns) {
      if (!n.ip({"route", "add", "default", "dev", "veth0"}) || !unreachable_name_servers(n)) {
        return "cannot route " + n.name();
      }
    }
    qn::ice::testing::CoturnOptions options;
    options.netns = &ns[0];
    options.public_ip = kAddress[0];
    if (!stun.start(options)) return "the STUN server did not start: " + stun.log();
    bool walled[2] = {false, false};
    if (!ns[0].run_inside([&] { walled[0] = drop_new_inbound_udp(stun.port()); }) ||
        !ns[1].run_inside([&] { walled[1] = drop_new_inbound_udp(); }) || !walled[0] ||
        !walled[1]) {
      return "cannot put the walls up";
    }
    return "";
  }
  bool in_side(int side, const std::function<void()>& fn) const { return ns[side].run_inside(fn); }
  std::string stun_uri() const {
    return "stun:" + std::string(kAddress[0]) + ":" + std::to_string(stun.port());
  }
  // first_reaches: whether a datagram from a socket of side `from` reaches
  // a socket of the other side, before and after the receiver has sent to
  // the sender first.
  std::pair<bool, bool> first_reaches(int from) const {
    const int to = 1 - from;
    qn::net::UdpSocket sender, receiver;
    std::string error;
    bool opened = false;
    in_side(from, [&] { opened = sender.open(0, error); });
    in_side(to, [&] { opened = receiver.open(0, error) && opened; });
    if (!opened) return {true, false};
    qn::net::Endpoint to_end, from_end;
    qn::net::Endpoint::from_literal(kAddress[to], receiver.local_port(), to_end);
    qn::net::Endpoint::from_literal(kAddress[from], sender.local_port(), from_end);
    const auto arrives = [](qn::net::UdpSocket& out, const qn::net::Endpoint& at,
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

  qn::net::testing::NetNamespace ns[2];
  qn::ice::testing::Coturn stun;
};

TEST(DataPathVeth, BehindStatefulFirewallsOnlyLinesAddedAfterGatheringConnect) {
  VethPair pair;
  ASSERT_EQ(pair.start(), "");
  // The walls hold both ways: only a flow that the receiving side opened
  // gets in.
  EXPECT_EQ(pair.first_reaches(0), std::make_pair(false, true));
  EXPECT_EQ(pair.first_reaches(1), std::make_pair(false, true));
  Environment e = engine_environment();
  e.builtin_stun = {pair.stun_uri()};
  only_lines_added_after_gathering_connect(
      e, [&](int side, const std::function<void()>& fn) { return pair.in_side(side, fn); });
}

// Two cores, each a chat side in a process of its own inside one side of
// the pair, so that every thread of a core is made there; the rendezvous
// test server is on A's side too. A's path to B comes up in call, becomes
// B's link to A, carries later texts instead of the server, and A's
// hang-up ends B's side of it.
TEST(DataPathVeth, TwoCoresBehindStatefulFirewallsOpenAPathThatCarriesTheirTexts) {
  using messenger::testing::SideOptions;
  using messenger::testing::SideProcess;
  constexpr int kWaitMs = 30000;
  VethPair pair;
  ASSERT_EQ(pair.start(), "");
  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  ASSERT_TRUE(pair.in_side(0, [&] { server = messenger::testing::test_server(VethPair::kAddress[0]); }));
  ASSERT_TRUE(server);
  qn::net::testing::TempDir dir;
  const std::string deployment =
      dir.write("deployment.json", "{\"stunServers\": [\"" + pair.stun_uri() + "\"]}");
  const std::string env = "OSTRELID_DEPLOYMENT=" + deployment;
  SideProcess a(CHAT_SIDE_TOOL, dir.path() + "/a", *server,
                SideOptions{pair.ns[0].name(), {env}, {}});
  // B applies texts from links and paths only when pumped.
  SideProcess b(CHAT_SIDE_TOOL, dir.path() + "/b", *server,
                SideOptions{pair.ns[1].name(), {env}, {"manual"}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());

  EXPECT_EQ(a.ask("open " + b.hex(), "opened "), "opened in-call");
  ASSERT_TRUE(wait_for([&] { return b.ask("road " + a.hex(), "road ") == "road link"; }, kWaitMs));
  EXPECT_EQ(b.ask("answering", "answering "), "answering 1");

  const std::string b_uri = b.fingerprint().uri();
  const std::size_t posted = messenger::testing::posts(*server, b_uri).size();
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
  EXPECT_EQ(messenger::testing::posts(*server, b_uri).size(), posted);

  ASSERT_TRUE(a.command("hangup"));
  EXPECT_TRUE(wait_for([&] { return b.ask("road " + a.hex(), "road ") == "road server"; }, kWaitMs));
  EXPECT_TRUE(wait_for([&] { return b.ask("answering", "answering ") == "answering 0"; }, kWaitMs));
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace ostrelid::chat::data_path
