// The ICE agent: two agents on loopback select a host pair and carry data;
// on a virtual network, gathering keeps its budget and the checks keep to
// their rules (pairing, peer-reflexive candidates, integrity, sources, caps).
#include "engine/ice/ice_agent.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/ice/testing/ice_lab.h"
#include "engine/net/socket.h"

namespace qn::ice {
namespace {

using testing::address;
using testing::VirtualNetwork;

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// No servers are configured, so gathering yields just the host candidate and needs no network
// beyond loopback.
IceAgent::Config loopback_config(bool controlling) {
  IceAgent::Config c;
  c.controlling = controlling;
  c.network = std::make_shared<testing::FixedHostNetwork>("127.0.0.1");
  return c;
}

TEST(IceAgentLoopback, TwoAgentsSelectTheHostPairAndCarryDataBothWays) {
  auto a = std::make_shared<IceAgent>();
  auto b = std::make_shared<IceAgent>();
  ASSERT_EQ(testing::gather_or_report(*a, loopback_config(true)), "");
  ASSERT_EQ(testing::gather_or_report(*b, loopback_config(false)), "");
  ASSERT_EQ(a->local_candidates().size(), 1u);
  EXPECT_EQ(a->local_candidates()[0].foundation, "host-0");
  // A transport can be made only once a pair is selected. Before that the factory returns null.
  EXPECT_EQ(make_ice_transport(a), nullptr);
  EXPECT_EQ(a->selected_description(), "not connected");

  testing::trade(*a, *b);
  ASSERT_TRUE(testing::connect_agents(*a, *b, 5000));
  const std::string ha = a->local_candidates()[0].address.to_string();
  const std::string hb = b->local_candidates()[0].address.to_string();
  // Each agent names its own side first, so the two descriptions mirror each other.
  EXPECT_EQ(a->selected_description(), "host " + ha + "  ->  host " + hb);
  EXPECT_EQ(b->selected_description(), "host " + hb + "  ->  host " + ha);

  auto ta = make_ice_transport(a);
  auto tb = make_ice_transport(b);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_STREQ(ta->name(), "ice");
  EXPECT_FALSE(ta->reliable());

  // A stranger's datagram to b's port is not data of the call.
  net::UdpSocket stranger;
  std::string error;
  ASSERT_TRUE(stranger.open(0, error)) << error;
  net::Endpoint b_end;
  ASSERT_TRUE(net::Endpoint::from_address(b->local_candidates()[0].address, b_end));
  // The first byte 0x41 is above the STUN range, so the agent takes the datagram for data. The
  // space after the escape is needed: a hex digit directly behind \x41 would be read as part of
  // it.
  const auto forged = text_bytes("\x41 forged");
  // It is sent before the ping, so b has to pass over it to return the ping from the first recv
  // below.
  ASSERT_GT(stranger.send_to(b_end, forged.data(), forged.size()), 0);

  std::uint8_t buf[1500];
  const auto ping = text_bytes("\x41 ping from a");
  ASSERT_TRUE(ta->send(ping.data(), ping.size()));
  int n = tb->recv(buf, sizeof buf, 2000);
  ASSERT_EQ(n, static_cast<int>(ping.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), ping);
  const auto pong = text_bytes("\x41 pong from b");
  ASSERT_TRUE(tb->send(pong.data(), pong.size()));
  n = ta->recv(buf, sizeof buf, 2000);
  ASSERT_EQ(n, static_cast<int>(pong.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), pong);
  // Zero means that the time ran out with nothing to hand over, so the stranger's datagram was
  // dropped and not merely delayed.
  EXPECT_EQ(tb->recv(buf, sizeof buf, 50), 0);

  // The transport keeps the agent alive after the other holders let go.
  IceAgent* raw = b.get();
  // From here tb holds the reference that keeps b's agent alive, and raw is usable just as long as
  // tb exists.
  b.reset();
  EXPECT_TRUE(raw->connected());
  ASSERT_TRUE(ta->send(ping.data(), ping.size()));
  EXPECT_GT(tb->recv(buf, sizeof buf, 2000), 0);
}

// One agent on a virtual network, gathered with a host candidate.
struct VirtualAgent {
  // The clock and the random source are declared first because network and agent are built from
  // them. Members are constructed in this order and destroyed in reverse.
  net::VirtualClock clock;
  // The fixed seed makes credentials and transaction ids the same in each run.
  crypto::SeededRandom random{7};
  std::shared_ptr<VirtualNetwork> network =
      std::make_shared<VirtualNetwork>(clock, address("198.18.0.10", 40000));
  IceAgent agent{clock, random};

  explicit VirtualAgent(bool controlling = true, IceConfig servers = {}) {
    IceAgent::Config c;
    c.controlling = controlling;
    c.network = network;
    c.servers = servers;
    std::string error;
    // gather runs in the constructor, so whatever it sends to servers is already in network->sent
    // when a test gets the object.
    EXPECT_TRUE(agent.gather(c, error)) << error;
  }

  // A check from the peer, as a peer with these credentials would send it.
  std::vector<std::uint8_t> request(const std::string& username, const std::string& password,
                                    std::uint32_t priority, bool use_candidate,
                                    StunTransactionId id = {}) {
    StunMessage m(StunClass::request, stun_method::kBinding, id);
    m.add_string(stun_attr::kUsername, username);
    // A priority of 0 stands for leaving the attribute out, which lets a test send a check without
    // PRIORITY.
    if (priority != 0) m.add_u32(stun_attr::kPriority, priority);
    m.add_u64(stun_attr::kIceControlling, 1);
    if (use_candidate) m.add_empty(stun_attr::kUseCandidate);
    // The order matters: the integrity covers the attributes added before it, and the fingerprint
    // has to be the last attribute of the message.
    m.add_message_integrity(reinterpret_cast<const std::uint8_t*>(password.data()),
                            password.size());
    m.add_fingerprint();
    return m.bytes();
  }
  std::vector<std::uint8_t> valid_request(std::uint32_t priority, bool use_candidate = false) {
    // The receiver's fragment comes first in the username, and the receiver's password is the key,
    // so both come from the agent under test.
    return request(agent.local_ufrag() + ":peer", agent.local_password(), priority, use_candidate);
  }
  void feed(const std::vector<std::uint8_t>& bytes, const net::AddressBytes& from) {
    // Hands the bytes straight to the agent as if they had arrived on transport 0. The virtual
    // network is not involved on the way in, but the agent's replies are recorded in
    // network->sent.
    agent.handle_stun(0, bytes.data(), bytes.size(), from);
  }
};

Candidate remote(const std::string& line) {
  Candidate c;
  EXPECT_TRUE(Candidate::parse(line, c)) << line;
  return c;
}

TEST(IceAgentChecks, NothingIsCheckedBeforeGatheringOrThePeersPassword) {
  net::VirtualClock clock;
  IceAgent fresh(clock);
  EXPECT_FALSE(fresh.check(100));
  // The virtual clock starts at 1000. It has not moved, so check gave up at once and did not wait
  // out its 100 ms.
  EXPECT_EQ(clock.now_ms(), 1000u);

  VirtualAgent v;
  v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.20 5000 typ host"));
  EXPECT_FALSE(v.agent.check(100));
  EXPECT_TRUE(v.network->sent.empty());
  v.agent.set_remote_credentials("peer", "peerpassword0123456789ab");
  // The result is false again because nobody answers, but now a check has gone out. That separates
  // an unanswered check from one that could not be made.
  EXPECT_FALSE(v.agent.check(100));
  EXPECT_FALSE(v.network->sent.empty());
}

TEST(IceAgentChecks, PairingRules) {
  VirtualAgent v;
  // This candidate is based on the host candidate's address. Checks for it would leave from the
  // same socket as the host's, so it adds no pair of its own.
  v.agent.add_local(CandidateType::srflx, address("203.0.113.5", 41000),
                    address("198.18.0.10", 40000), 0, kLocalPreferenceStunReflexive);
  EXPECT_TRUE(v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.20 5000 typ host")));
  EXPECT_EQ(v.agent.pairs().size(), 1u);  // the srflx one is offered only
  // The same address again, or with another type: nothing new.
  EXPECT_TRUE(v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.20 5000 typ host")));
  EXPECT_TRUE(
      v.agent.add_remote_candidate(remote("9 1 UDP 1694498815 198.18.0.20 5000 typ srflx")));
  // Remote candidates are told apart by address and port. Another type or priority for a known
  // address still returns true but adds nothing.
  EXPECT_EQ(v.agent.remote_candidates().size(), 1u);
  EXPECT_EQ(v.agent.pairs().size(), 1u);
  // An IPv6 candidate against an IPv4 host forms no pair.
  EXPECT_TRUE(v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 2001:db8::1 5000 typ host")));
  EXPECT_EQ(v.agent.pairs().size(), 1u);
  Candidate unset;
  // False is the answer for an unset address, whereas the known and the unpairable candidates
  // above returned true.
  EXPECT_FALSE(v.agent.add_remote_candidate(unset));
}

TEST(IceAgentChecks, RemoteCandidatesAndPairsAreCapped) {
  VirtualAgent v;
  // Six local candidates against 32 remote ones would make 192 pairs.
  for (int i = 0; i < 5; ++i) {
    const net::AddressBytes relayed = address("198.18.3." + std::to_string(i + 1), 7000);
    // Each relayed address is its own base, so unlike the reflexive candidate in PairingRules it
    // forms pairs. With the host from gathering this makes six local candidates.
    v.agent.add_local(CandidateType::relay, relayed, relayed, 0, kLocalPreferenceRelay);
  }
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string line =
        "1 1 UDP 2130706431 198.18.1." + std::to_string(i + 1) + " 5000 typ host";
    // The return value tells whether there was room: the first 32 are taken and the last 8
    // refused.
    if (v.agent.add_remote_candidate(remote(line))) ++accepted;
  }
  EXPECT_EQ(accepted, static_cast<int>(kMaxRemoteCandidates));
  EXPECT_EQ(v.agent.pairs().size(), kMaxPairs);
  // Sorted, best first.
  EXPECT_EQ(v.agent.pairs()[0].local.type, CandidateType::host);
  // A check from yet another address is answered but adds no candidate.
  v.network->sent.clear();
  v.feed(v.valid_request(12345), address("198.18.2.1", 6000));
  EXPECT_EQ(v.network->sent.size(), 1u);
  EXPECT_EQ(v.agent.remote_candidates().size(), kMaxRemoteCandidates);
}

TEST(IceAgentChecks, RequestsAnsweredOnlyWithTheRightCredentials) {
  VirtualAgent v;
  const net::AddressBytes peer = address("198.18.0.30", 7000);
  // The valid case has to stay last. It adds a remote candidate, which would break the count of 0
  // that the refused cases expect, and its answer is what the checks after the loop read.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool answered;
  } cases[] = {
      {"wrong password", v.request(v.agent.local_ufrag() + ":p", "not the password", 1, false),
       false},
      {"other fragment", v.request("zzzz:p", v.agent.local_password(), 1, false), false},
      {"fragment without colon",
       v.request(v.agent.local_ufrag(), v.agent.local_password(), 1, false), false},
      {"valid", v.valid_request(1234567), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing here means that sent holds the reply to this case alone.
    v.network->sent.clear();
    v.feed(c.bytes, peer);
    ASSERT_EQ(v.network->sent.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(v.agent.remote_candidates().size(), c.answered ? 1u : 0u);
  }
  // The answer carries the source and our integrity.
  StunReader r;
  ASSERT_TRUE(
      StunReader::parse(v.network->sent[0].bytes.data(), v.network->sent[0].bytes.size(), r));
  EXPECT_EQ(r.stun_class(), StunClass::success);
  net::AddressBytes mapped;
  // The answer tells the sender the address its check came from, which is how a peer behind a NAT
  // learns its mapping.
  ASSERT_TRUE(r.address(stun_attr::kXorMappedAddress, mapped));
  EXPECT_EQ(mapped, peer);
  EXPECT_TRUE(
      r.check_integrity(reinterpret_cast<const std::uint8_t*>(v.agent.local_password().data()),
                        v.agent.local_password().size()));
  EXPECT_EQ(v.network->sent[0].peer, peer);
  const Candidate& prflx = v.agent.remote_candidates()[0];
  EXPECT_EQ(prflx.type, CandidateType::prflx);
  // The priority is taken from the PRIORITY attribute of the check, since no candidate line for
  // this address has been seen yet.
  EXPECT_EQ(prflx.priority, 1234567u);
  EXPECT_EQ(prflx.foundation, "prflx");
  // The peer's line for the same address later changes nothing.
  v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.30 7000 typ host"));
  EXPECT_EQ(v.agent.remote_candidates()[0].type, CandidateType::prflx);
}

TEST(IceAgentChecks, ControlledAgentSelectsWhatIsNominatedAndKeepsIt) {
  VirtualAgent v(false);
  v.agent.set_remote_credentials("peer", "peerpassword0123456789ab");
  // Selection happens while the request is handled: check has not run, and nothing on the virtual
  // network answers the agent's own checks.
  v.feed(v.valid_request(0, true), address("198.18.0.31", 7000));
  ASSERT_TRUE(v.agent.connected());
  EXPECT_EQ(v.agent.selected_description(), "host 198.18.0.10:40000  ->  prflx 198.18.0.31:7000");
  // A later nomination of another pair leaves the selection.
  v.feed(v.valid_request(0, true), address("198.18.0.32", 7000));
  EXPECT_EQ(v.agent.selected_description(), "host 198.18.0.10:40000  ->  prflx 198.18.0.31:7000");
  // With a pair already selected, check reports success even without any time to spend.
  EXPECT_TRUE(v.agent.check(0));
}

// The controlling agent's checks, answered (or not) by a scripted peer.
struct CheckedPair {
  // The agent is controlling, so it is the one that nominates a pair after a plain check has
  // succeeded.
  VirtualAgent v{true};
  net::AddressBytes peer = address("198.18.0.40", 9000);
  std::string peer_password = "peerpassword0123456789ab";

  // Credentials and candidate are both in place afterwards, so the next call of check starts
  // sending at once.
  CheckedPair() {
    v.agent.set_remote_credentials("peer", peer_password);
    v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.40 9000 typ host"));
  }
  std::vector<std::uint8_t> answer(const VirtualNetwork::Datagram& check,
                                   const std::string& password) {
    StunReader r;
    EXPECT_TRUE(StunReader::parse(check.bytes.data(), check.bytes.size(), r));
    // The response must repeat the transaction id of the check, otherwise the agent cannot match
    // it to the pair.
    StunMessage m(StunClass::success, stun_method::kBinding, r.transaction_id());
    m.add_address(stun_attr::kXorMappedAddress, address("198.18.0.10", 40000));
    // A response is keyed with the password of the side that answers. Passing another one here
    // produces a response that fails the integrity check.
    m.add_message_integrity(reinterpret_cast<const std::uint8_t*>(password.data()),
                            password.size());
    m.add_fingerprint();
    return m.bytes();
  }
};

TEST(IceAgentChecks, ResponsesCountOnlyFromTheCheckedAddressWithIntegrity) {
  struct Case {
    const char* name;
    bool right_password;
    bool right_source;
    bool selects;
  } cases[] = {
      {"answered properly", true, true, true},
      {"failed integrity", false, true, false},
      {"from a stranger", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedPair p;
    // The callback runs for each datagram the agent sends and schedules an answer 5 ms later. It
    // is set before check, because check both sends and waits.
    p.v.network->on_send = [&](const VirtualNetwork::Datagram& d) {
      p.v.network->deliver(
          d.at_ms + 5, c.right_source ? p.peer : address("198.18.0.41", 9000),
          p.answer(d, c.right_password ? p.peer_password : std::string("wrong password 12")));
    };
    EXPECT_EQ(p.v.agent.check(3000), c.selects);
    const auto& pair = p.v.agent.pairs()[0];
    EXPECT_EQ(pair.succeeded, c.selects);
    if (c.selects) {
      // Plain check first, then the nomination with USE-CANDIDATE.
      ASSERT_EQ(p.v.network->sent.size(), 2u);
      StunReader second;
      ASSERT_TRUE(StunReader::parse(p.v.network->sent[1].bytes.data(),
                                    p.v.network->sent[1].bytes.size(), second));
      EXPECT_TRUE(second.has(stun_attr::kUseCandidate));
      EXPECT_TRUE(pair.nominated);
    } else {
      // A bad response is ignored and does not fail the pair, so the check stays open and a proper
      // answer could still complete it.
      EXPECT_TRUE(pair.in_progress);
      EXPECT_EQ(pair.sends, 4);  // sent 4 times, more than 800 ms apart, then left
      // Four sends with gaps above 800 ms take more than 2400 ms, so all of them fit into the 3000
      // ms given to check.
      ASSERT_EQ(p.v.network->sent.size(), 4u);
      for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_GT(p.v.network->sent[i].at_ms - p.v.network->sent[i - 1].at_ms, 800u);
      }
    }
  }
}

TEST(IceAgentChecks, CheckCarriesTheCredentialsAndRole) {
  CheckedPair p;
  // Without any waiting time check still sends one round, so exactly one message is there to look
  // at.
  p.v.agent.check(0);
  ASSERT_EQ(p.v.network->sent.size(), 1u);
  StunReader r;
  ASSERT_TRUE(
      StunReader::parse(p.v.network->sent[0].bytes.data(), p.v.network->sent[0].bytes.size(), r));
  std::string username;
  ASSERT_TRUE(r.string_value(stun_attr::kUsername, username));
  // The peer's fragment comes first, the reverse of what valid_request builds, because here the
  // peer is the receiver.
  EXPECT_EQ(username, "peer:" + p.v.agent.local_ufrag());
  std::uint32_t priority = 0;
  ASSERT_TRUE(r.u32_value(stun_attr::kPriority, priority));
  // This is not the host candidate's own priority but that of a peer-reflexive one: 110 * 2^24 +
  // 65535 * 256 + 255 = 1862270975. The peer gives it to the candidate if it discovers this
  // address from the check.
  EXPECT_EQ(priority, 1862270975u);
  EXPECT_TRUE(r.has(stun_attr::kIceControlling));
  // The first check is a plain one. Nomination waits until the pair is known to work.
  EXPECT_FALSE(r.has(stun_attr::kUseCandidate));
  EXPECT_TRUE(r.check_integrity(reinterpret_cast<const std::uint8_t*>(p.peer_password.data()),
                                p.peer_password.size()));
  EXPECT_EQ(p.v.network->sent[0].peer, p.peer);
}

TEST(IceAgentChecks, DataDuringChecksIsDroppedAndAfterSelectionOnlyFromThePeer) {
  CheckedPair p;
  p.v.network->on_send = [&](const VirtualNetwork::Datagram& d) {
    // Data is left unanswered, because answer expects something that parses as STUN.
    if (looks_like_stun(d.bytes.data(), d.bytes.size())) {
      p.v.network->deliver(d.at_ms + 5, p.peer, p.answer(d, p.peer_password));
    }
  };
  // The clock starts at 1000 and an answer takes 5 ms, so this datagram arrives while the first
  // check is still open.
  p.v.network->deliver(1001, p.peer, text_bytes("\x41 early data"));
  ASSERT_TRUE(p.v.agent.check(3000));
  // The stranger's datagram is due 1 ms before the peer's, so recv meets it first and has to go on
  // waiting.
  p.v.network->deliver(p.v.clock.now_ms() + 1, address("198.18.0.99", 9000),
                       text_bytes("\x41 stranger"));
  p.v.network->deliver(p.v.clock.now_ms() + 2, p.peer, text_bytes("\x41 from the peer"));
  std::uint8_t buf[256];
  const int n = p.v.agent.recv(buf, sizeof buf, 100);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)),
            "\x41 from the peer");
  // Nothing is left over: the data from before the selection was not kept for later, and the
  // stranger's was not either.
  EXPECT_EQ(p.v.agent.recv(buf, sizeof buf, 100), 0);
}

TEST(IceAgentGathering, BudgetWithSilentServers) {
  IceConfig servers;
  for (int i = 1; i <= 5; ++i) {
    IceServer s;
    ASSERT_TRUE(IceServer::from_uri("stun:198.18.5." + std::to_string(i) + ":3478", s));
    servers.servers.push_back(s);
  }
  VirtualAgent v(true, servers);
  ASSERT_EQ(v.network->sent.size(), 4u);  // a fifth is not started
  const std::uint64_t start = 1000;
  // A silent server costs 1200 ms and the whole gathering 4000 ms. The fourth query starts at 3600
  // and gets the remaining 400 ms, which leaves no time for a fifth.
  const std::uint64_t expected_at[] = {start, start + 1200, start + 2400, start + 3600};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(v.network->sent[i].at_ms, expected_at[i]);
  EXPECT_EQ(v.clock.now_ms(), start + 4000);
  EXPECT_EQ(v.agent.local_candidates().size(), 1u);  // the host one still
}

TEST(IceAgentGathering, LateAndErrorAnswers) {
  IceConfig servers;
  for (const char* uri : {"stun:198.18.6.1:3478", "stun:198.18.6.2:3478", "stun:198.18.6.3:3478",
                          "stun:198.18.6.4:3478"}) {
    IceServer s;
    ASSERT_TRUE(IceServer::from_uri(uri, s));
    servers.servers.push_back(s);
  }
  net::VirtualClock clock;
  crypto::SeededRandom random(3);
  auto network = std::make_shared<VirtualNetwork>(clock, address("198.18.0.10", 40000));
  // .1 answers after 1300 ms (too late), .2 with an error, .3 with a foreign
  // transaction then the right one, .4 the same mapped address as .3.
  network->on_send = [&](const VirtualNetwork::Datagram& d) {
    StunReader r;
    ASSERT_TRUE(StunReader::parse(d.bytes.data(), d.bytes.size(), r));
    // The last octet of the server's address tells the script which of the four it is playing.
    const int which = d.peer.addr[3];
    auto reply = [&](StunClass cls, const StunTransactionId& id) {
      StunMessage m(cls, stun_method::kBinding, id);
      if (cls == StunClass::success) {
        m.add_address(stun_attr::kXorMappedAddress, address("203.0.113.9", 50000));
      }
      m.add_fingerprint();
      return m.bytes();
    };
    // The first server is asked at 1000 and given up at 2200, but its answer is due at 2300. The
    // other three are done by 2250, so gathering has ended before it arrives.
    if (which == 1)
      network->deliver(d.at_ms + 1300, d.peer, reply(StunClass::success, r.transaction_id()));
    if (which == 2)
      network->deliver(d.at_ms + 10, d.peer, reply(StunClass::error, r.transaction_id()));
    if (which >= 3) {
      // This response has an id that does not belong to the request. If it were accepted, the
      // server would take 10 ms and the total below would be shorter.
      network->deliver(d.at_ms + 10, d.peer, reply(StunClass::success, StunTransactionId{}));
      network->deliver(d.at_ms + 20, d.peer, reply(StunClass::success, r.transaction_id()));
    }
  };
  std::vector<std::string> trickled;
  IceAgent agent(clock, random);
  IceAgent::Config c;
  c.network = network;
  c.servers = servers;
  c.on_candidate = [&](const Candidate& cand) { trickled.push_back(cand.to_string()); };
  std::string error;
  ASSERT_TRUE(agent.gather(c, error)) << error;
  // 1200 for the late one, 10 for the error, 20 and 20 for the others.
  EXPECT_EQ(clock.now_ms(), 1000u + 1200 + 10 + 20 + 20);
  // One host and one reflexive candidate: the last two servers report the same mapped address, and
  // the second report adds nothing.
  ASSERT_EQ(agent.local_candidates().size(), 2u);
  EXPECT_EQ(agent.local_candidates()[1].type, CandidateType::srflx);
  EXPECT_EQ(agent.local_candidates()[1].foundation, "srflx-0");
  ASSERT_EQ(trickled.size(), 2u);
  // The callback receives the host candidate too, and in the same order as the list, so a caller
  // can send candidates on as they come.
  EXPECT_EQ(trickled[0], agent.local_candidates()[0].to_string());
  EXPECT_EQ(trickled[1], agent.local_candidates()[1].to_string());

  // Gathering again: new credentials, nothing of the first run.
  const std::string ufrag = agent.local_ufrag();
  agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.20 5000 typ host"));
  // The second run has no servers, so it needs no script and does not move through the timeouts
  // again.
  network->on_send = nullptr;
  c.servers = {};
  ASSERT_TRUE(agent.gather(c, error));
  EXPECT_NE(agent.local_ufrag(), ufrag);
  EXPECT_TRUE(agent.remote_candidates().empty());
  EXPECT_TRUE(agent.pairs().empty());
}

TEST(IceAgentGathering, FailureTexts) {
  net::VirtualClock clock;
  // An unset address makes the virtual network offer no host, and without servers there is nothing
  // else to gather.
  auto network = std::make_shared<VirtualNetwork>(clock, net::AddressBytes{});
  IceAgent agent(clock);
  IceAgent::Config c;
  c.network = network;
  std::string error;
  EXPECT_FALSE(agent.gather(c, error));
  EXPECT_EQ(error, "no local candidates could be gathered");
  // gathered tells that a run has finished, not that it found anything.
  EXPECT_TRUE(agent.gathered());
  // The configuration shares this network object, so the next gather sees the new host address.
  network->host = address("198.18.0.10", 1);
  c.relay_only = true;
  // A host address is available now, but relay_only leaves it out and no relay is configured, so
  // the result is a failure with its own text.
  EXPECT_FALSE(agent.gather(c, error));
  EXPECT_EQ(error, "no relay could be reached, and this call hides your address");
  // Credentials are alphanumeric and at most 8 and 24 characters.
  c.relay_only = false;
  ASSERT_TRUE(agent.gather(c, error));
  // These are upper bounds, because characters outside the alphanumeric set are dropped and not
  // replaced.
  EXPECT_LE(agent.local_ufrag().size(), 8u);
  EXPECT_LE(agent.local_password().size(), 24u);
  for (char ch : agent.local_ufrag() + agent.local_password()) EXPECT_TRUE(std::isalnum(ch));
}

// Bytes whose base64 holds "+" and "/": the tokens keep only the rest.
class PlusSlashRandom final : public crypto::RandomSource {
 public:
  bool fill(std::uint8_t* out, std::size_t len) override {
    // In base64 the four groups of three bytes read "++++", "AAAA", "////" and "BBBB".
    static const std::uint8_t kPattern[] = {0xfb, 0xef, 0xbe, 0x00, 0x00, 0x00,
                                            0xff, 0xff, 0xff, 0x04, 0x10, 0x41};
    // The position carries over from call to call, so the password continues in the pattern where
    // the fragment stopped.
    for (std::size_t i = 0; i < len; ++i) out[i] = kPattern[(at_++) % sizeof kPattern];
    return true;
  }

 private:
  std::size_t at_ = 0;
};

TEST(IceAgentGathering, CredentialsDropPlusSlashAndPadding) {
  net::VirtualClock clock;
  auto network = std::make_shared<VirtualNetwork>(clock, address("198.18.0.10", 1));
  PlusSlashRandom random;
  IceAgent agent(clock, random);
  IceAgent::Config c;
  c.network = network;
  std::string error;
  ASSERT_TRUE(agent.gather(c, error)) << error;
  // Six bytes give the eight characters before filtering, and the next eighteen give the
  // password's twenty-four. The expected values thus also depend on these being the first bytes
  // drawn: another draw before them could shift both.
  EXPECT_EQ(agent.local_ufrag(), "AAAA");             // "++++AAAA"
  EXPECT_EQ(agent.local_password(), "BBBBAAAABBBB");  // "////BBBB++++AAAA////BBBB"
}

TEST(IceAgentChecks, AnUnansweredNominationIsGivenUpForTheNextPair) {
  CheckedPair p;
  const net::AddressBytes second = address("198.18.0.41", 9000);
  p.v.agent.add_remote_candidate(remote("1 1 UDP 2130706431 198.18.0.41 9000 typ host"));
  // Plain checks are answered on both pairs; nominations only on the second.
  p.v.network->on_send = [&](const VirtualNetwork::Datagram& d) {
    StunReader r;
    ASSERT_TRUE(StunReader::parse(d.bytes.data(), d.bytes.size(), r));
    // Silence is limited to nominations at the first peer. Its plain checks still succeed, so the
    // agent has reason to nominate that pair first.
    if (r.has(stun_attr::kUseCandidate) && d.peer == p.peer) return;
    p.v.network->deliver(d.at_ms + 5, d.peer, p.answer(d, p.peer_password));
  };
  // The long budget is needed because the first nomination must use up its repeats, more than 2400
  // ms, before the second pair gets its turn.
  ASSERT_TRUE(p.v.agent.check(10000));
  // The ASSERT above guards this dereference, since a pair is selected once check has returned
  // true.
  EXPECT_EQ(p.v.agent.selected_pair()->remote.address, second);
  const auto& first = p.v.agent.pairs()[0];
  // The failed pair stays in the list at its old place, marked but not removed.
  EXPECT_EQ(first.remote.address, p.peer);
  EXPECT_TRUE(first.nomination_failed);
  EXPECT_FALSE(first.nominated);
  int nominations_to_first = 0;
  for (const auto& d : p.v.network->sent) {
    StunReader r;
    ASSERT_TRUE(StunReader::parse(d.bytes.data(), d.bytes.size(), r));
    if (d.peer == p.peer && r.has(stun_attr::kUseCandidate)) ++nominations_to_first;
  }
  // A nomination is repeated as often as a plain check, four sends in all, before it is given up.
  EXPECT_EQ(nominations_to_first, 4);
}

TEST(IceAgentChecks, KeepalivesGoOutAtOnceAfterSelectionThenEveryMinute) {
  CheckedPair p;
  p.v.network->on_send = [&](const VirtualNetwork::Datagram& d) {
    StunReader r;
    // Keepalives are indications, which have no response in STUN, and data does not parse, so the
    // script replies to requests alone.
    if (StunReader::parse(d.bytes.data(), d.bytes.size(), r) &&
        r.stun_class() == StunClass::request) {
      p.v.network->deliver(d.at_ms + 5, p.peer, p.answer(d, p.peer_password));
    }
  };
  ASSERT_TRUE(p.v.agent.check(3000));
  // Counts over all that was sent since the start, so the numbers below are running totals.
  auto indications = [&] {
    int n = 0;
    for (const auto& d : p.v.network->sent) {
      StunReader r;
      if (StunReader::parse(d.bytes.data(), d.bytes.size(), r) &&
          r.stun_class() == StunClass::indication && r.method() == stun_method::kBinding) {
        ++n;
      }
    }
    return n;
  };
  const std::uint8_t data[] = {0x41, 1};
  ASSERT_TRUE(p.v.agent.send(data, sizeof data));
  // The first send after the selection brings a keepalive with it. The second one follows at once
  // and adds none.
  EXPECT_EQ(indications(), 1);
  ASSERT_TRUE(p.v.agent.send(data, sizeof data));
  p.v.clock.advance(59000);
  ASSERT_TRUE(p.v.agent.send(data, sizeof data));
  EXPECT_EQ(indications(), 1);
  // Together with the 59000 ms above, 60001 ms have passed since the first keepalive, just over
  // the minute, so the next send brings another.
  p.v.clock.advance(1001);
  ASSERT_TRUE(p.v.agent.send(data, sizeof data));
  EXPECT_EQ(indications(), 2);
  // The data is the last datagram out, so the keepalive goes ahead of it and the caller's bytes
  // are sent unchanged.
  EXPECT_EQ(p.v.network->sent.back().bytes, std::vector<std::uint8_t>(data, data + 2));
}

}  // namespace
}  // namespace qn::ice
