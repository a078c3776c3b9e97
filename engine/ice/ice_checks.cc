// The agent's pairs, connectivity checks in both directions, nomination,
// relay permissions and channels, keepalives and the data path.
#include <algorithm>
#include <array>
#include <new>

#include "engine/ice/ice_agent.h"

namespace qn::ice {
namespace {

// Every check claims the priority of a peer-reflexive candidate.
constexpr std::uint32_t kCheckPriority = 1862270975;
// Paces checks across all pairs together: run_checks sends at most one in 25 ms and keeps the next
// permitted time in next_check_ms_.
constexpr std::uint64_t kCheckPacingMs = 25;
constexpr std::uint64_t kRetransmitAfterMs = 800;
// Counts the first send as well as the repeats. Nomination sets a pair's count back to zero, so a
// pair that needed three sends to succeed still gets four for its nomination.
constexpr std::int32_t kMaxSends = 4;
// Bounds the reads from one transport in a pass, so a busy socket cannot keep run_checks from
// sending checks or looking at its deadline.
constexpr int kReadsPerPass = 8;
constexpr std::int64_t kLongestIdleWaitMs = 10;
constexpr std::int32_t kChannelBindWaitMs = 1500;
constexpr std::uint64_t kKeepaliveEveryMs = 60000;

bool has_family(const net::AddressBytes& a) { return a.family == 4 || a.family == 6; }

// TURN permissions cover an IP address whatever the port, so permit_on_relays compares addresses
// in this form.
net::AddressBytes without_port(net::AddressBytes a) {
  a.port = 0;
  return a;
}

// Shares ownership of the agent, which therefore lives at least as long as the transport. Callers
// must expect loss and reordering, as reliable() tells them.
class IceTransport final : public net::Transport {
 public:
  explicit IceTransport(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}
  bool send(const std::uint8_t* bytes, std::size_t length) override {
    return agent_->send(bytes, length);
  }
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) override {
    return agent_->recv(buffer, capacity, timeout_ms);
  }
  bool reliable() const override { return false; }
  const char* name() const override { return "ice"; }

 private:
  std::shared_ptr<IceAgent> agent_;
};

}  // namespace

// True means the candidate is in the list, also when it was there already; false means an unusable
// address family or a full list. A duplicate address leaves the stored candidate as it is, even if
// its priority or type differs.
bool IceAgent::add_remote_candidate(const Candidate& candidate) {
  if (!has_family(candidate.address)) return false;
  for (const Candidate& c : remote_candidates_) {
    if (c.address == candidate.address) return true;
  }
  if (remote_candidates_.size() >= kMaxRemoteCandidates) return false;
  remote_candidates_.push_back(candidate);
  // Asks before form_pairs makes the new pairs available for checking, because a relay drops
  // traffic from peers it holds no permission for.
  if (selected_ < 0) permit_on_relays(candidate.address);
  form_pairs();
  return true;
}

// Adds the missing local and remote combinations, then sorts by priority. It can be called again
// at any time: existing pairs keep their check state, but their positions change, so indices and
// Pair pointers taken before the call must not be used after it.
void IceAgent::form_pairs() {
  const Pair* chosen = selected_pair();
  const net::AddressBytes chosen_local = chosen ? chosen->local.address : net::AddressBytes{};
  const net::AddressBytes chosen_remote = chosen ? chosen->remote.address : net::AddressBytes{};
  for (const Candidate& l : local_candidates_) {
    // A server-reflexive candidate sends from the same socket as its host candidate, so its pairs
    // would repeat the host's checks. It is paired only when no host candidate of that transport
    // and family exists.
    if (l.type == CandidateType::srflx &&
        std::any_of(local_candidates_.begin(), local_candidates_.end(), [&](const Candidate& h) {
          return h.type == CandidateType::host && h.transport_index == l.transport_index &&
                 h.address.family == l.address.family;
        })) {
      continue;
    }
    for (const Candidate& r : remote_candidates_) {
      if (r.address.family != l.address.family || r.component != l.component) continue;
      if (std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
            return p.local.address == l.address && p.remote.address == r.address;
          })) {
        continue;
      }
      if (pairs_.size() >= kMaxPairs) break;
      Pair p;
      p.local = l;
      p.remote = r;
      // The controlling agent's candidate priority goes first on both sides, so the two agents
      // rank the same pair alike.
      p.priority = controlling_ ? pair_priority(l.priority, r.priority)
                                : pair_priority(r.priority, l.priority);
      pairs_.push_back(std::move(p));
    }
  }
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const Pair& a, const Pair& b) { return a.priority > b.priority; });
  // chosen may dangle by now, since push_back can reallocate and the sort moves elements. Only its
  // nullness is used here; the addresses copied at the top find the selected pair's new index.
  if (chosen == nullptr) return;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local.address == chosen_local && pairs_[i].remote.address == chosen_remote) {
      selected_ = static_cast<std::int32_t>(i);
      return;
    }
  }
}

// Picks the pair for the next check, or null when nothing is due. The order is nomination first,
// then pairs not yet tried, then repeats. pairs_ is sorted, so each scan meets the highest
// priority first.
IceAgent::Pair* IceAgent::next_pair_to_check(std::uint64_t now) {
  if (controlling_ && selected_ < 0) {
    bool in_flight = false;
    for (Pair& p : pairs_) {
      if (!p.nominating || p.nominated) continue;
      // A nomination is repeated after more than 800 ms without an answer. Once its fourth send
      // has also waited that long, the pair is marked failed and the scan goes on, so the same
      // call can nominate the next succeeded pair.
      if (now - p.last_sent_ms > kRetransmitAfterMs) {
        if (p.sends < kMaxSends) return &p;
        p.nominating = false;
        p.nomination_failed = true;
      } else {
        in_flight = true;
      }
    }
    // One nomination runs at a time. The controlled side selects the first pair nominated to it,
    // so parallel nominations could leave the two agents on different pairs.
    if (!in_flight) {
      for (Pair& p : pairs_) {
        if (p.succeeded && !p.nominating && !p.nomination_failed) {
          p.nominating = true;
          p.sends = 0;
          return &p;
        }
      }
    }
  }
  for (Pair& p : pairs_) {
    if (!p.succeeded && !p.in_progress) return &p;
  }
  for (Pair& p : pairs_) {
    // With sends at 1, 2 or 3 the check may be repeated; at 4 the pair is left alone, though a
    // late answer to its last send can still make it succeed.
    if (!p.succeeded && p.in_progress && p.sends <= kMaxSends - 1 &&
        now - p.last_sent_ms > kRetransmitAfterMs) {
      return &p;
    }
  }
  return nullptr;
}

bool IceAgent::send_check(Pair& pair) {
  const int t = transport_for(pair.local);
  if (t < 0) return false;
  // Each send draws a new id, so handle_response accepts an answer to the latest send only. An
  // answer to the first send that arrives after the second is ignored.
  pair.transaction_id = StunTransactionId::random(random_);
  StunMessage m(StunClass::request, stun_method::kBinding, pair.transaction_id);
  // The receiver's fragment comes first: handle_request on the other side looks for its own
  // fragment before the colon. The key below is likewise the receiver's password.
  m.add_string(stun_attr::kUsername, remote_ufrag_ + ":" + local_ufrag_);
  m.add_u32(stun_attr::kPriority, kCheckPriority);
  if (controlling_) {
    m.add_u64(stun_attr::kIceControlling, tie_breaker_);
    if (pair.nominating) m.add_empty(stun_attr::kUseCandidate);
  } else {
    m.add_u64(stun_attr::kIceControlled, tie_breaker_);
  }
  m.add_message_integrity(reinterpret_cast<const std::uint8_t*>(remote_password_.data()),
                          remote_password_.size());
  // Must stay last: the fingerprint covers everything before it, the integrity attribute included.
  m.add_fingerprint();
  pair.in_progress = true;
  pair.last_sent_ms = clock_.now_ms();
  ++pair.sends;
  LocalTransport& lt = *transports_[static_cast<std::size_t>(t)];
  // permit_on_relays skips addresses it has already asked for, and handle_request adds candidates
  // without calling it. An unanswered relay check therefore asks for the permission itself from
  // its second send on.
  if (lt.relay && pair.sends >= 2) lt.turn->request_permission(pair.remote.address);
  return send_from(t, pair.remote.address, m.data(), m.size());
}

bool IceAgent::send_from(int transport_index, const net::AddressBytes& destination,
                         const std::uint8_t* bytes, std::size_t length) {
  LocalTransport& lt = *transports_[static_cast<std::size_t>(transport_index)];
  if (lt.relay) return lt.turn->send_to(destination, bytes, length);
  return lt.socket->send_to(destination, bytes, length) > 0;
}

int IceAgent::read_from(int transport_index, std::uint8_t* buffer, std::size_t capacity,
                        net::AddressBytes& source, std::int32_t timeout_ms) {
  LocalTransport& lt = *transports_[static_cast<std::size_t>(transport_index)];
  if (lt.relay) return lt.turn->recv_from(source, buffer, capacity, timeout_ms);
  return lt.socket->recv_from(buffer, capacity, source, timeout_ms);
}

// True means a datagram was taken off the transport, even one that was then dropped, so the loops
// in run_checks go on draining. Datagrams that are not STUN are discarded here.
bool IceAgent::service_socket(int transport_index, std::int32_t timeout_ms) {
  std::array<std::uint8_t, kStunMaxMessage> buffer;
  net::AddressBytes source;
  const int n = read_from(transport_index, buffer.data(), buffer.size(), source, timeout_ms);
  if (n <= 0) return false;
  if (!has_family(source)) return true;
  const auto len = static_cast<std::size_t>(n);
  if (looks_like_stun(buffer.data(), len)) handle_stun(transport_index, buffer.data(), len, source);
  return true;
}

void IceAgent::handle_stun(int transport_index, const std::uint8_t* bytes, std::size_t length,
                           const net::AddressBytes& source) {
  if (transport_index < 0 || static_cast<std::size_t>(transport_index) >= transports_.size()) {
    return;
  }
  StunReader message;
  if (!StunReader::parse(bytes, length, message) || message.method() != stun_method::kBinding) {
    return;
  }
  switch (message.stun_class()) {
    case StunClass::request:
      handle_request(transport_index, message, source);
      break;
    case StunClass::success:
    case StunClass::error:
      handle_response(transport_index, message, source);
      break;
    case StunClass::indication:
      break;
  }
}

void IceAgent::handle_response(int transport_index, const StunReader& message,
                               const net::AddressBytes& source) {
  // Only the address a check went to, on the transport it left by, can
  // answer it.
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.in_progress && p.transaction_id == message.transaction_id() &&
           p.remote.address == source && transport_for(p.local) == transport_index;
  });
  if (it == pairs_.end()) return;
  // An error or a bad integrity value changes nothing: the pair stays in progress and is repeated
  // on the usual timer.
  if (message.stun_class() != StunClass::success ||
      !message.check_integrity(reinterpret_cast<const std::uint8_t*>(remote_password_.data()),
                               remote_password_.size())) {
    return;
  }
  // Reached with nominating set only on the controlling side, where the success answers a check
  // that carried USE-CANDIDATE. Later nominations do not replace a selected pair.
  if (it->nominating) {
    it->nominated = true;
    it->succeeded = true;
    if (selected_ < 0) select(static_cast<std::size_t>(it - pairs_.begin()));
  } else {
    it->succeeded = true;
  }
}

// Answers a peer's check, learns its source as a candidate if new, and on the controlled side
// takes its nomination. Nothing is sent or stored until integrity and username have passed.
void IceAgent::handle_request(int transport_index, const StunReader& message,
                              const net::AddressBytes& source) {
  std::string username;
  if (local_password_.empty() ||
      !message.check_integrity(reinterpret_cast<const std::uint8_t*>(local_password_.data()),
                               local_password_.size()) ||
      !message.string_value(stun_attr::kUsername, username) ||
      username.compare(0, local_ufrag_.size() + 1, local_ufrag_ + ":") != 0) {
    return;
  }
  StunMessage response(StunClass::success, stun_method::kBinding, message.transaction_id());
  response.add_address(stun_attr::kXorMappedAddress, source);
  response.add_message_integrity(reinterpret_cast<const std::uint8_t*>(local_password_.data()),
                                 local_password_.size());
  response.add_fingerprint();
  send_from(transport_index, source, response.data(), response.size());

  const bool known = std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                                 [&](const Candidate& c) { return c.address == source; });
  // The source was not signalled, for instance because a NAT gave the peer a new port. Pairs are
  // formed before the nomination below is read, so this same request can nominate the new pair.
  if (!known && remote_candidates_.size() < kMaxRemoteCandidates) {
    Candidate prflx;
    prflx.type = CandidateType::prflx;
    prflx.address = source;
    prflx.base = source;
    std::uint32_t priority = 0;
    prflx.priority = message.u32_value(stun_attr::kPriority, priority) && priority != 0
                         ? priority
                         : kCheckPriority;
    prflx.component = 1;
    prflx.foundation = "prflx";
    prflx.transport_index = 0;
    remote_candidates_.push_back(prflx);
    form_pairs();
  }
  if (controlling_ || !message.has(stun_attr::kUseCandidate)) return;
  // The transport must match as well as the address, since one remote address can be paired with
  // several local candidates. Selection does not wait for a check of this agent's own to succeed.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (p.remote.address == source && transport_for(p.local) == transport_index) {
      p.succeeded = true;
      p.nominated = true;
      if (selected_ < 0) select(i);
      return;
    }
  }
}

void IceAgent::select(std::size_t pair_index) { selected_ = static_cast<std::int32_t>(pair_index); }

// Sends and reads until a pair is selected or time runs out. The body runs at least once, so even
// a zero time-out can send a check and read what has arrived. Without gathered candidates or a
// remote password it just reports the present state.
bool IceAgent::run_checks(std::int32_t timeout_ms) {
  if (!gathered_ || remote_password_.empty()) return selected_ >= 0;
  const std::uint64_t deadline = deadline_after(timeout_ms);
  do {
    bool busy = false;
    std::uint64_t now = clock_.now_ms();
    if (now >= next_check_ms_) {
      if (Pair* p = next_pair_to_check(now)) {
        send_check(*p);
        next_check_ms_ = now + kCheckPacingMs;
        busy = true;
      }
    }
    for (int i = 0; i < kReadsPerPass && service_socket(0, 0); ++i) busy = true;
    if (selected_ >= 0) return true;
    if (transports_.size() > 1) {
      // Visits one relay a pass, in turn, over indices 1 to size - 1; index 0 was read above. With
      // four transports the cursor goes 1, 2, 3, then 3 % 3 + 1 = 1.
      relay_cursor_ = relay_cursor_ % (transports_.size() - 1) + 1;
      const int relay = static_cast<int>(relay_cursor_);
      for (int i = 0; i < kReadsPerPass && service_socket(relay, 1); ++i) busy = true;
      if (selected_ >= 0) return true;
    }
    if (!busy) {
      now = clock_.now_ms();
      if (now >= deadline) return selected_ >= 0;
      std::uint64_t wait = std::min<std::uint64_t>(kLongestIdleWaitMs, deadline - now);
      // Sleeps no longer than until the next check may go out: 4 ms before it, the wait is 4
      // rather than 10.
      if (next_check_ms_ > now) wait = std::min(wait, next_check_ms_ - now);
      service_socket(0, static_cast<std::int32_t>(wait));
    }
  } while (clock_.now_ms() < deadline);
  return selected_ >= 0;
}

// Binds the channel only in the call that made the selection. The bind has its own wait, which is
// not taken out of timeout_ms.
bool IceAgent::check(std::int32_t timeout_ms) {
  const bool before = selected_ >= 0;
  const bool now = run_checks(timeout_ms);
  if (now && !before) bind_selected_channel();
  return selected_ >= 0;
}

// Asks each relay once per IP address: two candidates that differ only in port lead to one
// request.
void IceAgent::permit_on_relays(const net::AddressBytes& address) {
  const net::AddressBytes ip = without_port(address);
  for (auto& lt : transports_) {
    if (!lt->relay) continue;
    if (std::find(lt->permitted.begin(), lt->permitted.end(), ip) != lt->permitted.end()) continue;
    lt->permitted.push_back(ip);
    lt->turn->request_permission(address);
  }
}

void IceAgent::bind_selected_channel() {
  const Pair* p = selected_pair();
  if (p == nullptr) return;
  const int t = transport_for(p->local);
  if (t < 0 || !transports_[static_cast<std::size_t>(t)]->relay) return;
  std::string error;  // data then travels in indications
  transports_[static_cast<std::size_t>(t)]->turn->bind_channel(p->remote.address,
                                                               kChannelBindWaitMs, error);
}

// Called from send and recv, so the path is refreshed only while the owner keeps calling one of
// them. The next time is set before anything is sent, so a failed send is not repeated until the
// following interval.
void IceAgent::keep_path_alive(std::uint64_t now) {
  const Pair* p = selected_pair();
  if (p == nullptr || now < next_keepalive_ms_) return;
  next_keepalive_ms_ = now + kKeepaliveEveryMs;
  const int t = transport_for(p->local);
  if (t < 0) return;
  LocalTransport& lt = *transports_[static_cast<std::size_t>(t)];
  if (lt.relay) {
    lt.turn->request_channel_bind(p->remote.address);
    lt.turn->request_refresh();
    return;
  }
  // An indication gets no response, so it refreshes NAT bindings without adding traffic in the
  // other direction.
  StunMessage indication(StunClass::indication, stun_method::kBinding,
                         StunTransactionId::random(random_));
  indication.add_fingerprint();
  lt.socket->send_to(p->remote.address, indication.data(), indication.size());
}

bool IceAgent::send(const std::uint8_t* bytes, std::size_t length) {
  if (selected_ < 0) return false;
  keep_path_alive(clock_.now_ms());
  const Pair& p = pairs_[static_cast<std::size_t>(selected_)];
  const int t = transport_for(p.local);
  if (t < 0) return false;
  LocalTransport& lt = *transports_[static_cast<std::size_t>(t)];
  if (lt.relay) return lt.turn->send_to(p.remote.address, bytes, length);
  return lt.socket->send_to(p.remote.address, bytes, length) == static_cast<int>(length);
}

// Returns a data length, 0 on time-out, or a negative value without a usable selected pair or when
// the read fails. STUN shares the path and is handled here, so buffer may be overwritten even when
// 0 is returned.
int IceAgent::recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) {
  if (selected_ < 0) return -1;
  const int t = transport_for(pairs_[static_cast<std::size_t>(selected_)].local);
  if (t < 0) return -1;
  keep_path_alive(clock_.now_ms());
  const std::uint64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    const std::uint64_t now = clock_.now_ms();
    if (now >= deadline) return 0;
    net::AddressBytes source;
    const int n = read_from(t, buffer, capacity, source, static_cast<std::int32_t>(deadline - now));
    if (n <= 0) return n;
    if (!has_family(source)) continue;
    const auto len = static_cast<std::size_t>(n);
    if (looks_like_stun(buffer, len)) {
      // Can add a candidate and re-sort pairs_, which is why the comparison below looks the
      // selected pair up again instead of keeping a reference across iterations.
      handle_stun(t, buffer, len, source);
      continue;
    }
    // Data is taken from the selected peer alone; anyone else could
    // otherwise inject datagrams into the call.
    if (source == pairs_[static_cast<std::size_t>(selected_)].remote.address) return n;
  }
}

std::string IceAgent::selected_description() const {
  const Pair* p = selected_pair();
  if (p == nullptr) return "not connected";
  return std::string(candidate_type_name(p->local.type)) + " " + p->local.address.to_string() +
         "  ->  " + candidate_type_name(p->remote.type) + " " + p->remote.address.to_string();
}

// Null when there is no agent, no connection yet or no memory.
std::unique_ptr<net::Transport> make_ice_transport(std::shared_ptr<IceAgent> agent) {
  if (!agent || !agent->connected()) return nullptr;
  return std::unique_ptr<net::Transport>(new (std::nothrow) IceTransport(std::move(agent)));
}

}  // namespace qn::ice
