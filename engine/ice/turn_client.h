// One allocation on one TURN server over any relay link (UDP transport, or a
// TCP or TLS relay link): long-term credentials with realm and nonce,
// Allocate, CreatePermission, ChannelBind, Refresh, Send and Data
// indications and ChannelData. No thread and no timer of its own: the two
// waited requests (Allocate, ChannelBind) retransmit on the injected clock
// until their time-out; the requests that keep a path alive go out once and
// their answers are taken up by recv_from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/random.h"
#include "engine/ice/stun.h"
#include "engine/net/clock.h"
#include "engine/net/endpoint.h"
#include "engine/net/transport.h"

namespace qn::ice {

// is_challenge: an error response whose ERROR-CODE is 401 or 438.
bool is_challenge(const StunReader& response);

class TurnClient {
 public:
  struct Config {
    std::string username;
    std::string password;
    // Empty: learnt from the server's first challenge.
    std::string realm;
    std::string software = std::string(kStunSoftware);
    std::uint32_t lifetime = 600;
  };

  struct RequestAttributes {
    bool requested_transport = false;
    bool has_lifetime = false;
    std::uint32_t lifetime = 0;
    bool has_peer = false;
    net::AddressBytes peer;
    bool has_channel = false;
    std::uint16_t channel = 0;
  };

  struct Channel {
    net::AddressBytes peer;
    std::uint16_t channel = 0;
  };

  static constexpr std::uint16_t kFirstChannel = 0x4000;
  static constexpr std::uint16_t kLastChannel = 0x7FFE;

  // clock and random must outlive the client.
  explicit TurnClient(net::Clock& clock = net::engine_clock(),
                      crypto::RandomSource& random = crypto::system_random());
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // open takes the link and the credential. On false the client is unchanged
  // and the link is destroyed.
  bool open(std::unique_ptr<net::Transport> link, const Config& config, std::string& error);
  // close drops the link and the allocation locally; the server lets the
  // allocation lapse. The credential stays.
  void close();

  // allocate asks for a relayed UDP address; afterwards relayed() and
  // mapped() hold what the server reported.
  bool allocate(std::int32_t timeout_ms, std::string& error);
  // bind_channel: true when peer has a channel, bound now or before.
  bool bind_channel(const net::AddressBytes& peer, std::int32_t timeout_ms, std::string& error);
  bool find_channel(const net::AddressBytes& peer, std::uint16_t& channel) const;

  // Sent once without waiting; nothing is sent before the allocation holds
  // a nonce and key.
  void request_permission(const net::AddressBytes& peer);
  void request_refresh();
  // request_channel_bind refreshes the peer's channel (and its permission);
  // without a channel it asks for a permission instead.
  void request_channel_bind(const net::AddressBytes& peer);

  // send_to relays one datagram: ChannelData when peer has a channel, else
  // a Send indication. True when the link took the whole message.
  bool send_to(const net::AddressBytes& peer, const std::uint8_t* data, std::size_t len);
  // recv_from: the length of one datagram from a peer, 0 when none came in
  // time, -1 when the link failed or the client is closed.
  int recv_from(net::AddressBytes& peer, std::uint8_t* buf, std::size_t cap,
                std::int32_t timeout_ms);

  bool is_open() const { return link_ != nullptr; }
  bool allocated() const { return allocated_; }
  const net::AddressBytes& relayed() const { return relayed_; }
  const net::AddressBytes& mapped() const { return mapped_; }
  std::uint32_t granted() const { return granted_; }
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  const std::vector<Channel>& channels() const { return channels_; }

 private:
  bool transact(std::uint16_t method, const RequestAttributes& attributes, StunReader& response,
                std::int32_t timeout_ms, std::string& error);
  bool exchange(const StunMessage& message, const StunTransactionId& id, StunReader& response,
                std::int32_t timeout_ms);
  StunMessage build_request(std::uint16_t method, const RequestAttributes& attributes,
                            const StunTransactionId& id, bool authenticated) const;
  bool absorb_challenge(const StunReader& response);
  bool answers_keepalive(const StunReader& message) const;
  // send_unwaited builds an authenticated request, sends it once and returns
  // its id.
  StunTransactionId send_unwaited(std::uint16_t method, const RequestAttributes& attributes);
  bool can_send_unwaited() const;
  int take_channel_data(std::size_t got, net::AddressBytes& peer, std::uint8_t* buf,
                        std::size_t cap) const;
  void set_key();

  net::Clock& clock_;
  crypto::RandomSource& random_;

  std::unique_ptr<net::Transport> link_;
  std::string username_;
  std::string password_;
  std::string realm_;
  std::string software_ = std::string(kStunSoftware);
  std::uint32_t lifetime_ = 600;
  std::string nonce_;
  StunTransactionId permission_id_;
  StunTransactionId refresh_id_;
  StunTransactionId bind_id_;
  std::vector<Channel> channels_;
  net::AddressBytes relayed_;
  net::AddressBytes mapped_;
  std::array<std::uint8_t, 16> key_ = {};
  bool key_valid_ = false;
  bool allocated_ = false;
  std::uint32_t granted_ = 0;
  std::uint16_t next_channel_ = kFirstChannel;
  // Every message from the server lands here first.
  std::array<std::uint8_t, kStunMaxMessage> rx_ = {};
  // ChannelData being sent: header and at most 1396 bytes of data.
  std::array<std::uint8_t, net::kMaxUdpDatagram> tx_ = {};
};

}  // namespace qn::ice
