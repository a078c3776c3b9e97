/*
 * Speaks TURN over one link it owns, so that datagrams can be exchanged with peers through a
 * relay. The working order is open, allocate, then bind or send; close resets everything except
 * the credential and settings. Waited requests run through transact, which signs and retries, and
 * exchange, which resends and matches the answer by id. The request_ methods send once and keep
 * the id, and recv_from later picks up a challenge to one of them. All requests share the realm,
 * nonce and key, so a nonce learnt from one challenge serves the next request. Both receiving
 * paths read into the same rx_ buffer, so they must not run at the same time.
 */
#include "engine/ice/turn_client.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"

namespace qn::ice {
namespace {

// The wait after the first send. It doubles after an unanswered send, so resends start after 250
// ms, then 500 ms.
constexpr std::uint64_t kFirstWaitMs = 250;
constexpr std::uint64_t kLongestWaitMs = 3000;
// Enough for the usual worst case: an unsigned request answered by 401, a signed one answered by
// 438 for a stale nonce, and a last one with the fresh nonce.
constexpr int kMaxAttempts = 3;
// ChannelData framing: a 16-bit channel number followed by a 16-bit data length.
constexpr std::size_t kChannelHeader = 4;

// A negative timeout counts as zero. With the clock at 1000, a timeout of 500 gives 1500 and a
// timeout of -1 gives 1000, which has already been reached.
std::uint64_t deadline_after(net::Clock& clock, std::int32_t timeout_ms) {
  return clock.now_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
}

bool has_family(const net::AddressBytes& a) { return a.family == 4 || a.family == 6; }

// A default id marks a keep-alive slot with no request sent since close.
bool is_zero(const StunTransactionId& id) { return id == StunTransactionId{}; }

}  // namespace

bool is_challenge(const StunReader& response) {
  int code = 0;
  std::string reason;
  return response.valid() && response.stun_class() == StunClass::error &&
         response.error_code(code, reason) && (code == 401 || code == 438);
}

TurnClient::TurnClient(net::Clock& clock, crypto::RandomSource& random)
    : clock_(clock), random_(random) {}

TurnClient::~TurnClient() { close(); }

bool TurnClient::open(std::unique_ptr<net::Transport> link, const Config& config,
                      std::string& error) {
  if (!link) {
    error = "no link to the relay";
    return false;
  }
  if (config.username.empty() || config.password.empty()) {
    error = "a relay needs a credential";
    return false;
  }
  // The argument checks come first, so a refused open leaves the previous session running. From
  // here on the old link, channels and key are gone.
  close();
  link_ = std::move(link);
  username_ = config.username;
  password_ = config.password;
  realm_ = config.realm;
  software_ = config.software;
  lifetime_ = config.lifetime;
  // With a configured realm the key is ready at once, but the first request still goes out
  // unsigned because the nonce is empty until the server sends one.
  if (!realm_.empty()) set_key();
  return true;
}

void TurnClient::close() {
  link_.reset();
  channels_.clear();
  nonce_.clear();
  relayed_ = {};
  mapped_ = {};
  // The key is wiped, while username_, password_ and realm_ stay.
  crypto::secure_zero(key_.data(), key_.size());
  key_valid_ = false;
  allocated_ = false;
  granted_ = 0;
  // Channel numbers belong to an allocation, so a new one can start again from the first number.
  next_channel_ = kFirstChannel;
  // Forgetting the ids keeps late answers to the old session's keep-alives from matching in
  // answers_keepalive.
  permission_id_ = refresh_id_ = bind_id_ = {};
}

// The key depends on username_, realm_ and password_, so it must be derived again whenever one of
// them changes.
void TurnClient::set_key() {
  stun_long_term_key(username_, realm_, password_, key_.data());
  key_valid_ = true;
}

StunMessage TurnClient::build_request(std::uint16_t method, const RequestAttributes& attributes,
                                      const StunTransactionId& id, bool authenticated) const {
  StunMessage m(StunClass::request, method, id);
  if (!software_.empty()) m.add_string(stun_attr::kSoftware, software_);
  if (attributes.requested_transport) {
    m.add_u32(stun_attr::kRequestedTransport, kStunTransportUdp);
  }
  if (attributes.has_lifetime) m.add_u32(stun_attr::kLifetime, attributes.lifetime);
  if (attributes.has_channel) {
    // The channel number fills the upper 16 bits of the attribute and the lower 16 are reserved:
    // 0x4000 becomes 0x40000000.
    m.add_u32(stun_attr::kChannelNumber, std::uint32_t{attributes.channel} << 16);
  }
  if (attributes.has_peer) m.add_address(stun_attr::kXorPeerAddress, attributes.peer);
  if (authenticated) {
    m.add_string(stun_attr::kUsername, username_);
    m.add_string(stun_attr::kRealm, realm_);
    m.add_string(stun_attr::kNonce, nonce_);
    // This must stay the last attribute added, because the integrity value covers what comes
    // before it and receivers ignore most attributes that follow it.
    m.add_message_integrity(key_.data(), key_.size());
  }
  return m;
}

// Sends the same bytes with the same id until an answer or the deadline, so a late answer to an
// earlier send still counts. Other traffic read meanwhile is discarded, including data from peers.
// A timeout of zero or less fails without sending.
bool TurnClient::exchange(const StunMessage& message, const StunTransactionId& id,
                          StunReader& response, std::int32_t timeout_ms) {
  const std::uint64_t deadline = deadline_after(clock_, timeout_ms);
  std::uint64_t interval = kFirstWaitMs;
  for (;;) {
    if (clock_.now_ms() >= deadline) return false;
    if (!link_->send(message.data(), message.size())) return false;
    // The wait ends at the deadline even when the interval is longer: with 100 ms left and an
    // interval of 500, it lasts 100 ms.
    const std::uint64_t wait_until = std::min(deadline, clock_.now_ms() + interval);
    for (std::uint64_t now = clock_.now_ms(); now < wait_until; now = clock_.now_ms()) {
      const auto left = static_cast<std::int32_t>(std::max<std::uint64_t>(wait_until - now, 1));
      const int n = link_->recv(rx_.data(), rx_.size(), left);
      if (n < 0) return false;
      if (n == 0) continue;
      StunReader r;
      if (!StunReader::parse(rx_.data(), static_cast<std::size_t>(n), r)) continue;
      // Requests and indications can never be an answer, so the class is checked as well as the
      // id.
      if (r.transaction_id() == id &&
          (r.stun_class() == StunClass::success || r.stun_class() == StunClass::error)) {
        response = std::move(r);
        return true;
      }
    }
    interval = interval < kLongestWaitMs ? interval * 2 : kLongestWaitMs;
  }
}

// Runs one request through the challenge cycle. Each attempt gets the full timeout_ms, so a call
// with 2000 may take close to 6000 ms over three attempts. response is written only on success.
bool TurnClient::transact(std::uint16_t method, const RequestAttributes& attributes,
                          StunReader& response, std::int32_t timeout_ms, std::string& error) {
  if (!link_) {
    error = "the relay link is closed";
    return false;
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Each attempt is a new request with different attributes, so it needs its own id; only the
    // resends inside exchange share one.
    const StunTransactionId id = StunTransactionId::random(random_);
    const bool authenticated = key_valid_ && !nonce_.empty();
    const StunMessage request = build_request(method, attributes, id, authenticated);
    StunReader r;
    if (!exchange(request, id, r, timeout_ms)) {
      error = "no answer from the relay";
      return false;
    }
    if (r.stun_class() == StunClass::success) {
      // A signed request must get a signed success. A mismatch ends the call rather than starting
      // another attempt.
      if (authenticated && !r.check_integrity(key_.data(), key_.size())) {
        error = "the relay's response failed its integrity check";
        return false;
      }
      response = std::move(r);
      return true;
    }
    int code = 0;
    std::string reason;
    if (!r.error_code(code, reason)) {
      error = "the relay refused the request without saying why";
      return false;
    }
    if (code != 401 && code != 438) {
      error = "the relay refused the request (" + std::to_string(code) + " " + reason + ")";
      return false;
    }
    // A 401 to a signed request means the credential itself was refused, so trying again would not
    // help. A 438 only means the nonce is stale, and goes on to the next attempt.
    if (authenticated && code == 401) {
      error = "the relay rejected the credential (401 " + reason + ")";
      return false;
    }
    if (!absorb_challenge(r)) {
      error = "the relay challenged us without a nonce";
      return false;
    }
    // The nonce was taken, but with no realm from the configuration or the server no key can be
    // derived, and the next attempt would be unsigned again.
    if (!key_valid_) {
      error = "the relay challenged us without a realm";
      return false;
    }
  }
  error = "the relay kept challenging us";
  return false;
}

// Takes the server's nonce and, when it differs, its realm. Returns false and changes nothing if
// the nonce is missing or empty. A challenge without a realm keeps the current realm and key.
bool TurnClient::absorb_challenge(const StunReader& response) {
  std::string nonce;
  if (!response.string_value(stun_attr::kNonce, nonce) || nonce.empty()) return false;
  nonce_ = std::move(nonce);
  std::string realm;
  if (response.string_value(stun_attr::kRealm, realm) && !realm.empty() && realm != realm_) {
    realm_ = std::move(realm);
    // The old key was derived from the old realm, so it is marked stale here and derived again
    // below.
    key_valid_ = false;
  }
  if (!key_valid_ && !realm_.empty()) set_key();
  return true;
}

bool TurnClient::allocate(std::int32_t timeout_ms, std::string& error) {
  RequestAttributes attributes;
  attributes.requested_transport = true;
  attributes.has_lifetime = true;
  attributes.lifetime = lifetime_;
  StunReader r;
  if (!transact(stun_method::kAllocate, attributes, r, timeout_ms, error)) return false;
  net::AddressBytes relayed;
  // Without a relayed address the allocation is useless, so the call fails before allocated_ is
  // set.
  if (!r.address(stun_attr::kXorRelayedAddress, relayed)) {
    error = "the relay allocated nothing we can be reached at";
    return false;
  }
  relayed_ = relayed;
  net::AddressBytes mapped;
  if (r.address(stun_attr::kXorMappedAddress, mapped)) mapped_ = mapped;
  std::uint32_t lifetime = 0;
  // The server may grant another lifetime than the one asked for: ask for 600, get 300, and
  // granted_ is 300. If it names none, the requested value is assumed.
  granted_ = r.u32_value(stun_attr::kLifetime, lifetime) ? lifetime : lifetime_;
  allocated_ = true;
  return true;
}

bool TurnClient::find_channel(const net::AddressBytes& peer, std::uint16_t& channel) const {
  for (const Channel& c : channels_) {
    if (c.peer == peer) {
      channel = c.channel;
      return true;
    }
  }
  return false;
}

bool TurnClient::bind_channel(const net::AddressBytes& peer, std::int32_t timeout_ms,
                              std::string& error) {
  if (!has_family(peer)) {
    error = "no peer address to bind";
    return false;
  }
  std::uint16_t bound = 0;
  if (find_channel(peer, bound)) return true;
  // Numbers run from 0x4000 to 0x7FFE, which is 16383 binds per session, and they are not reused
  // before close.
  if (next_channel_ > kLastChannel) {
    error = "no channel numbers left";
    return false;
  }
  RequestAttributes attributes;
  attributes.has_peer = true;
  attributes.peer = peer;
  attributes.has_channel = true;
  attributes.channel = next_channel_;
  StunReader r;
  if (!transact(stun_method::kChannelBind, attributes, r, timeout_ms, error)) return false;
  // The channel is recorded and its number used up only after the server agrees, so a failed bind
  // leaves no entry for send_to to pick.
  channels_.push_back(Channel{peer, next_channel_});
  ++next_channel_;
  return true;
}

// send_unwaited always signs and uses link_ directly, so its callers must pass this check first.
bool TurnClient::can_send_unwaited() const {
  return link_ && allocated_ && key_valid_ && !nonce_.empty();
}

StunTransactionId TurnClient::send_unwaited(std::uint16_t method,
                                            const RequestAttributes& attributes) {
  const StunTransactionId id = StunTransactionId::random(random_);
  const StunMessage m = build_request(method, attributes, id, true);
  // The result of the send is ignored and nothing is resent, so callers have to repeat these
  // requests to keep a path alive.
  link_->send(m.data(), m.size());
  return id;
}

void TurnClient::request_permission(const net::AddressBytes& peer) {
  if (!can_send_unwaited() || !has_family(peer)) return;
  RequestAttributes attributes;
  attributes.has_peer = true;
  attributes.peer = peer;
  // Only the newest id is kept: after requests for two peers, a challenge to the first is no
  // longer recognised.
  permission_id_ = send_unwaited(stun_method::kCreatePermission, attributes);
}

void TurnClient::request_refresh() {
  if (!can_send_unwaited()) return;
  const std::uint32_t lifetime = granted_ != 0 ? granted_ : lifetime_;
  // In TURN a Refresh with lifetime 0 deletes the allocation, so zero is never sent.
  if (lifetime == 0) return;
  RequestAttributes attributes;
  attributes.has_lifetime = true;
  attributes.lifetime = lifetime;
  refresh_id_ = send_unwaited(stun_method::kRefresh, attributes);
}

void TurnClient::request_channel_bind(const net::AddressBytes& peer) {
  if (!can_send_unwaited() || !has_family(peer)) return;
  std::uint16_t channel = 0;
  // Only a channel that is already bound is refreshed, with its own number; new numbers are handed
  // out by bind_channel alone.
  if (!find_channel(peer, channel)) {
    request_permission(peer);
    return;
  }
  RequestAttributes attributes;
  attributes.has_peer = true;
  attributes.peer = peer;
  attributes.has_channel = true;
  attributes.channel = channel;
  bind_id_ = send_unwaited(stun_method::kChannelBind, attributes);
}

bool TurnClient::answers_keepalive(const StunReader& message) const {
  const StunTransactionId& id = message.transaction_id();
  if (is_zero(id)) return false;
  return id == permission_id_ || id == refresh_id_ || id == bind_id_;
}

bool TurnClient::send_to(const net::AddressBytes& peer, const std::uint8_t* data, std::size_t len) {
  if (!link_ || !allocated_ || data == nullptr || len == 0) return false;
  std::uint16_t channel = 0;
  if (find_channel(peer, channel)) {
    // Bounds the copy into tx_ and also keeps len within the 16-bit length field.
    if (len + kChannelHeader > tx_.size()) return false;
    ByteWriter(std::span<std::uint8_t>(tx_))
        .u16(channel)
        .u16(static_cast<std::uint16_t>(len))
        .bytes(std::span<const std::uint8_t>(data, len));
    return link_->send(tx_.data(), len + kChannelHeader);
  }
  // An indication gets no answer, so its id is not kept.
  StunMessage m(StunClass::indication, stun_method::kSend, StunTransactionId::random(random_));
  if (!m.add_address(stun_attr::kXorPeerAddress, peer) ||
      !m.add_bytes(stun_attr::kData, data, len)) {
    return false;
  }
  return link_->send(m.data(), m.size());
}

int TurnClient::take_channel_data(std::size_t got, net::AddressBytes& peer, std::uint8_t* buf,
                                  std::size_t cap) const {
  if (got < kChannelHeader) return 0;
  std::uint16_t number = 0, length = 0;
  ByteReader header(rx_.data(), got);
  header.u16(number);
  header.u16(length);
  // Bytes after the stated length are tolerated: 20 received with a length of 13 passes, since 13
  // + 4 is 17. Data larger than cap is dropped, not cut short.
  if (length + kChannelHeader > got || length > cap) return 0;
  for (const Channel& c : channels_) {
    if (c.channel != number) continue;
    peer = c.peer;
    std::memcpy(buf, rx_.data() + kChannelHeader, length);
    return length;
  }
  return 0;
}

int TurnClient::recv_from(net::AddressBytes& peer, std::uint8_t* buf, std::size_t cap,
                          std::int32_t timeout_ms) {
  if (!link_ || buf == nullptr || cap == 0) return -1;
  const std::uint64_t deadline = deadline_after(clock_, timeout_ms);
  // Ignored messages do not extend the wait, because each pass waits only for the time left. A
  // timeout of zero or less returns 0 without reading.
  for (std::uint64_t now = clock_.now_ms(); now < deadline; now = clock_.now_ms()) {
    const int n = link_->recv(rx_.data(), rx_.size(), static_cast<std::int32_t>(deadline - now));
    if (n < 0) return -1;
    if (n == 0) continue;
    const auto got = static_cast<std::size_t>(n);
    // The first byte tells the two formats apart: STUN messages start with two zero bits, so below
    // 0x40, while channel numbers start at 0x4000.
    if (rx_[0] >= 0x40) {
      // A datagram of length 0 is not one the agent can use: keep waiting.
      const int taken = take_channel_data(got, peer, buf, cap);
      if (taken > 0) return taken;
      continue;
    }
    StunReader r;
    if (!StunReader::parse(rx_.data(), got, r)) continue;
    if (r.stun_class() == StunClass::error && answers_keepalive(r) && is_challenge(r)) {
      // Only the nonce and realm are renewed. The challenged keep-alive is not sent again; the
      // next one uses the new nonce.
      absorb_challenge(r);
      continue;
    }
    // Successful keep-alive answers end here too and change nothing.
    if (r.stun_class() != StunClass::indication || r.method() != stun_method::kData) continue;
    net::AddressBytes from;
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (!r.address(stun_attr::kXorPeerAddress, from) || !r.find(stun_attr::kData, data, len) ||
        len > cap || len == 0) {
      continue;
    }
    peer = from;
    std::memcpy(buf, data, len);
    return static_cast<int>(len);
  }
  return 0;
}

}  // namespace qn::ice
