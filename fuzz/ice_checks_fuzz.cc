// The agent's check handling on arbitrary datagrams. A gathered agent with
// the peer's credentials and one check in flight takes the input from a
// stranger's address, on its socket and on a relay index that does not
// exist: nothing may change (no candidate, pair, success or selection, and
// no answer). The same input from the peer's own address must not crash.
//
// Random bytes never carry a MESSAGE-INTEGRITY made with our password (a
// request) or the peer's (an answer, which must also echo the id of the
// check in flight), so the handling behind that check is never reached. So
// the input is also built into a message whose integrity is computed here,
// with the right key: the check is bypassed on purpose. Its first byte says
// how (see kSigned...), the rest is attributes (type, one length byte,
// value) that go before it. A signed request naming our ufrag is answered
// once, and nominates when it comes from the peer; an answer from a
// stranger never marks a check as succeeded, a success from the peer to the
// check in flight always does.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/ice/ice_agent.h"
#include "engine/ice/testing/ice_lab.h"

using namespace qn::ice;

namespace {

struct Snapshot {
  std::size_t remote = 0;
  std::size_t pairs = 0;
  bool succeeded = false;
  bool connected = false;
  std::size_t sent = 0;

  bool operator==(const Snapshot&) const = default;
};

constexpr std::uint8_t kSignedAnswer = 1;     // else a request
constexpr std::uint8_t kSignedError = 2;      // an answer of the error class
constexpr std::uint8_t kSignedInFlight = 4;   // the check's transaction id
constexpr std::uint8_t kSignedUsername = 8;   // USERNAME "<our ufrag>:peer" first
constexpr std::uint8_t kSignedStranger = 16;  // else from the peer's address
constexpr std::uint8_t kSignedFingerprint = 32;

const char kPeerPassword[] = "peerpassword0123456789ab";

// Lab: a gathered agent with the peer's credentials and one check in flight.
struct Lab {
  explicit Lab(std::size_t seed)
      : random(seed),
        network(std::make_shared<testing::VirtualNetwork>(clock,
                                                          testing::address("198.18.0.10", 40000))),
        agent(clock, random) {
    IceAgent::Config config;
    config.network = network;
    std::string error;
    if (!agent.gather(config, error)) std::abort();
    agent.set_remote_credentials("peer", kPeerPassword);
    if (!Candidate::parse("1 1 UDP 2130706431 198.18.0.20 5000 typ host", peer) ||
        !agent.add_remote_candidate(peer)) {
      std::abort();
    }
    agent.check(0);
    if (agent.pairs().empty() || !agent.pairs()[0].in_progress) std::abort();
  }

  qn::net::VirtualClock clock;
  qn::crypto::SeededRandom random;
  std::shared_ptr<testing::VirtualNetwork> network;
  IceAgent agent;
  Candidate peer;
};

bool any_succeeded(const IceAgent& agent) {
  for (const IceAgent::Pair& p : agent.pairs()) {
    if (p.succeeded) return true;
  }
  return false;
}

void signed_message(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t how = data[0];
  Lab lab(size);
  IceAgent& agent = lab.agent;
  const bool answer = how & kSignedAnswer;
  const StunClass cls = !answer              ? StunClass::request
                        : how & kSignedError ? StunClass::error
                                             : StunClass::success;
  StunTransactionId id;
  if (how & kSignedInFlight) id = agent.pairs()[0].transaction_id;
  StunMessage m(cls, stun_method::kBinding, id);
  if (how & kSignedUsername) m.add_string(stun_attr::kUsername, agent.local_ufrag() + ":peer");
  for (std::size_t i = 1; i + 3 <= size;) {
    const std::uint16_t type = static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]);
    const std::size_t len = std::min<std::size_t>(data[i + 2], size - i - 3);
    // The two that are computed here.
    if (type != stun_attr::kMessageIntegrity && type != stun_attr::kFingerprint) {
      m.add_bytes(type, data + i + 3, len);
    }
    i += 3 + len;
  }
  const std::string key = answer ? kPeerPassword : agent.local_password();
  m.add_message_integrity(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  if (how & kSignedFingerprint) m.add_fingerprint();

  const bool stranger = how & kSignedStranger;
  const qn::net::AddressBytes source =
      stranger ? testing::address("198.18.0.66", 5000) : lab.peer.address;
  const std::size_t sent = lab.network->sent.size();
  agent.handle_stun(0, m.data(), m.size(), source);
  if (agent.remote_candidates().size() > kMaxRemoteCandidates) std::abort();
  if (m.size() > kStunMaxMessage) return;  // too long to be read at all
  if (!answer && (how & kSignedUsername)) {
    if (lab.network->sent.size() != sent + 1 || !(lab.network->sent.back().peer == source)) {
      std::abort();
    }
    // We are controlled: the peer's nomination of its pair is taken.
    StunReader read;
    if (!stranger && StunReader::parse(m.data(), m.size(), read) &&
        read.has(stun_attr::kUseCandidate) && !agent.connected()) {
      std::abort();
    }
  }
  if (answer && stranger && any_succeeded(agent)) std::abort();
  if (answer && !stranger && cls == StunClass::success && (how & kSignedInFlight) &&
      !agent.pairs()[0].succeeded) {
    std::abort();
  }
}

Snapshot take(const IceAgent& agent, const testing::VirtualNetwork& network) {
  Snapshot s;
  s.remote = agent.remote_candidates().size();
  s.pairs = agent.pairs().size();
  for (const IceAgent::Pair& p : agent.pairs()) s.succeeded = s.succeeded || p.succeeded;
  s.connected = agent.connected();
  s.sent = network.sent.size();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Lab lab(size);
  IceAgent& agent = lab.agent;
  const Candidate& peer = lab.peer;
  const Snapshot before = take(agent, *lab.network);
  const qn::net::AddressBytes stranger = testing::address("198.18.0.66", 5000);
  agent.handle_stun(0, data, size, stranger);
  agent.handle_stun(1, data, size, peer.address);
  if (!(take(agent, *lab.network) == before)) std::abort();

  agent.handle_stun(0, data, size, peer.address);
  std::uint8_t buffer[1500];
  agent.recv(buffer, sizeof buffer, 0);

  signed_message(data, size);
  return 0;
}
