/*
 * Drives two allocated TURN clients through a full exchange and reports the first problem as text.
 * exchange_both_ways asks for permissions, pings both ways through relay_ping, binds channels and
 * pings again. The Tap under each client counts framing by the first byte on the wire, which is
 * how the exchange proves that indications were used before the binds and ChannelData after them.
 */
#include "engine/ice/testing/relay_pair.h"

#include <tuple>

#include "engine/ice/testing/coturn.h"

namespace qn::ice::testing {
namespace {

// Thirty tries of up to 100 ms each give a ping about 3 s before it counts as lost.
constexpr int kTries = 30;
constexpr std::int32_t kWaitMs = 100;

}  // namespace

bool Tap::send(const std::uint8_t* bytes, std::size_t length) {
  // STUN messages start with two zero bits, so their first byte is below 0x40, while channel
  // numbers start at 0x4000.
  if (length > 0 && bytes[0] >= 0x40) ++channel_data_sent;
  return inner_->send(bytes, length);
}

int Tap::recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) {
  const int n = inner_->recv(buffer, capacity, timeout_ms);
  if (n > 0 && buffer[0] >= 0x40) ++channel_data_received;
  return n;
}

std::string relay_ping(TurnClient& from, TurnClient& to, const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t buf[2048];
  for (int i = 0; i < kTries; ++i) {
    if (!from.send_to(to.relayed(), bytes, text.size())) return "send_to refused the datagram";
    net::AddressBytes peer;
    const int n = to.recv_from(peer, buf, sizeof buf, kWaitMs);
    if (n < 0) return "the receiving link failed";
    // Nothing came within the wait, perhaps because the permission was not yet installed, so the
    // text is sent again.
    if (n == 0) continue;
    if (!(peer == from.relayed())) return "the datagram came from " + peer.to_string();
    if (std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)) != text) {
      return "the datagram arrived changed";
    }
    return "";
  }
  return "'" + text + "' never arrived";
}

std::string exchange_both_ways(TurnClient& a, Tap& a_tap, TurnClient& b, Tap& b_tap) {
  a.request_permission(b.relayed());
  b.request_permission(a.relayed());
  for (const auto& [from, to, text] : {std::tuple{&a, &b, "a to b by indication"},
                                       std::tuple{&b, &a, "b to a by indication"}}) {
    const std::string problem = relay_ping(*from, *to, text);
    if (!problem.empty()) return problem;
  }
  // The counters run from the creation of the Taps, so this check has to stand before the first
  // bind.
  if (a_tap.channel_data_sent + b_tap.channel_data_sent != 0) return "ChannelData before binds";
  std::string error;
  if (!a.bind_channel(b.relayed(), 1500, error)) return "a's channel bind: " + error;
  if (!b.bind_channel(a.relayed(), 1500, error)) return "b's channel bind: " + error;
  for (const auto& [from, to, text] : {std::tuple{&a, &b, "a to b on a channel"},
                                       std::tuple{&b, &a, "b to a on a channel"}}) {
    const std::string problem = relay_ping(*from, *to, text);
    if (!problem.empty()) return problem;
  }
  if (a_tap.channel_data_sent == 0 || b_tap.channel_data_sent == 0 ||
      a_tap.channel_data_received == 0 || b_tap.channel_data_received == 0) {
    return "the channel datagrams did not travel as ChannelData";
  }
  return "";
}

TurnClient::Config test_config() {
  TurnClient::Config config;
  config.username = kTurnUser;
  config.password = kTurnPassword;
  return config;
}

}  // namespace qn::ice::testing
