// What a TURN client must do against a real TURN server, written once for
// every kind of relay link (UDP, TCP, TLS, through proxies): two clients
// that reach each other through their relays, refreshes, stale nonces and a
// wrong password. Each scenario returns "" or what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/ice/turn_client.h"
#include "engine/net/transport.h"

namespace qn::ice::testing {

// Tap counts the ChannelData messages that cross a link, to tell them from
// STUN-framed datagrams.
class Tap final : public net::Transport {
 public:
  explicit Tap(std::unique_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  bool send(const std::uint8_t* bytes, std::size_t length) override;
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) override;
  bool reliable() const override { return inner_->reliable(); }
  const char* name() const override { return inner_->name(); }

  int channel_data_sent = 0;
  int channel_data_received = 0;
  int stale_nonce_answers = 0;  // 438 error responses received

 private:
  std::unique_ptr<net::Transport> inner_;
};

// relay_ping sends text from `from` to `to`'s relayed address until `to`
// receives it from `from`'s relayed address (permissions travel unwaited,
// so the first tries may be dropped). Empty on success, else what failed.
std::string relay_ping(TurnClient& from, TurnClient& to, const std::string& text);

// exchange_both_ways runs the whole scenario on two allocated clients whose
// links are Taps: permissions, indications both ways, channel binds,
// ChannelData both ways. Empty on success, else what failed.
std::string exchange_both_ways(TurnClient& a, Tap& a_tap, TurnClient& b, Tap& b_tap);

// The credential of the test server, with an empty realm to be learnt.
TurnClient::Config test_config();

// Opens one more link to the test server.
using LinkMaker = std::function<std::unique_ptr<net::Transport>(std::string& error)>;

// On a server with default options: two clients allocate, permit each
// other, talk by indications, then on channels.
std::string scenario_talk(const LinkMaker& link);
// On a server whose allocations live 2 s: refreshes keep one alive while
// an allocation without them lapses.
std::string scenario_refresh(const LinkMaker& link);
// On a server whose nonces live 1 s: waited and unwaited requests survive
// the 438 answers. kServerKeptItsNonce when the server never answered 438
// in time, so there was nothing to check.
inline constexpr const char* kServerKeptItsNonce = "the server never called a nonce stale";
std::string scenario_stale_nonce(const LinkMaker& link);
// On a server with default options: a wrong password is rejected.
std::string scenario_wrong_password(const LinkMaker& link);

}  // namespace qn::ice::testing
