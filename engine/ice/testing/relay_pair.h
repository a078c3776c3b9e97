// Two TURN clients that reach each other through their relays, for tests
// over every kind of relay link: each permits the other's relayed address,
// datagrams go both ways as Send and Data indications, then over bound
// channels as ChannelData.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace qn::ice::testing
