// The agent's check handling on arbitrary datagrams. A gathered agent with
// the peer's credentials and one check in flight takes the input from a
// stranger's address, on its socket and on a relay index that does not
// exist: nothing may change (no candidate, pair, success or selection, and
// no answer). The same input from the peer's own address must not crash.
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
  qn::net::VirtualClock clock;
  qn::crypto::SeededRandom random(size);
  auto network =
      std::make_shared<testing::VirtualNetwork>(clock, testing::address("198.18.0.10", 40000));
  IceAgent agent(clock, random);
  IceAgent::Config config;
  config.network = network;
  std::string error;
  if (!agent.gather(config, error)) std::abort();
  agent.set_remote_credentials("peer", "peerpassword0123456789ab");
  Candidate peer;
  if (!Candidate::parse("1 1 UDP 2130706431 198.18.0.20 5000 typ host", peer) ||
      !agent.add_remote_candidate(peer)) {
    std::abort();
  }
  agent.check(0);  // one check in flight

  const Snapshot before = take(agent, *network);
  const qn::net::AddressBytes stranger = testing::address("198.18.0.66", 5000);
  agent.handle_stun(0, data, size, stranger);
  agent.handle_stun(1, data, size, peer.address);
  if (!(take(agent, *network) == before)) std::abort();

  agent.handle_stun(0, data, size, peer.address);
  std::uint8_t buffer[1500];
  agent.recv(buffer, sizeof buffer, 0);
  return 0;
}
