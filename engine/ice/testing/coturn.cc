/*
 * Starts a turnserver process for tests and waits until it can be used. start picks the ports,
 * writes a configuration into the test's temporary directory, launches the server, inside a
 * network namespace if one is given, and then probes TCP, TLS, UDP and the start-up log in turn.
 * The probes run in the server's own namespace, because loopback differs between namespaces.
 */
#include "engine/ice/testing/coturn.h"

#include <string>
#include <vector>

#include "engine/ice/stun.h"
#include "engine/net/socket.h"
#include "engine/net/testing/test_helpers.h"

namespace qn::ice::testing {
namespace {

// answers_udp: coturn opens its UDP listener apart from the TCP one, so a
// listening TCP port does not yet mean that a binding request is answered.
bool answers_udp(std::uint16_t port, int ms) {
  std::string error;
  net::UdpSocket socket;
  net::Endpoint server;
  if (!socket.open(0, error) || !net::Endpoint::from_literal("127.0.0.1", port, server)) {
    return false;
  }
  const StunMessage request(StunClass::request, stun_method::kBinding, StunTransactionId::random());
  for (int waited = 0; waited < ms; waited += 100) {
    // Sent again in each round, since a datagram that arrives before the listener opens is lost.
    // With ms at 10000 that is up to 100 sends. Any datagram received counts as the answer; its
    // content is not examined.
    socket.send_to(server, request.bytes().data(), request.bytes().size());
    std::uint8_t reply[1500];
    net::Endpoint from;
    if (socket.recv_from(reply, sizeof reply, from, 100) > 0) return true;
  }
  return false;
}

}  // namespace

bool Coturn::start(const CoturnOptions& options) {
  port_ = net::testing::free_tcp_port();
  const bool tls = !options.cert_file.empty();
  tls_port_ = tls ? net::testing::free_tcp_port() : 0;
  // The two ports are picked by separate calls and may coincide, which the server could not serve.
  if (port_ == 0 || (tls && (tls_port_ == 0 || tls_port_ == port_))) return false;
  const std::string relay_ip = options.public_ip.empty() ? "127.0.0.1" : options.public_ip;
  // The database and pid file go in dir_, apart from those of other servers. log-file=stdout
  // matters too: the readiness test below searches process_.log() for start-up lines.
  std::string conf = "listening-ip=127.0.0.1\nlistening-port=" + std::to_string(port_) +
                     "\nrelay-ip=" + relay_ip +
                     "\nmin-port=50000\nmax-port=59999\n"
                     "no-cli\nno-dtls\nlt-cred-mech\nrelay-threads=1\n"
                     "user=" +
                     std::string(kTurnUser) + ":" + kTurnPassword + "\nrealm=" + kTurnRealm +
                     "\nallow-loopback-peers\nuserdb=" + dir_.path() +
                     "/turndb\npidfile=" + dir_.path() + "/pid\nlog-file=stdout\nsimple-log\n";
  if (tls) {
    conf += "tls-listening-port=" + std::to_string(tls_port_) + "\ncert=" + options.cert_file +
            "\npkey=" + options.key_file + "\n";
  } else {
    conf += "no-tls\n";
  }
  if (options.stale_nonce_s > 0)
    conf += "stale-nonce=" + std::to_string(options.stale_nonce_s) + "\n";
  if (options.max_lifetime_s > 0) {
    conf += "max-allocate-lifetime=" + std::to_string(options.max_lifetime_s) + "\n";
  }
  // A second listening-ip line adds an address; the loopback one above stays.
  if (!options.public_ip.empty()) conf += "listening-ip=" + options.public_ip + "\n";
  const std::string path = dir_.write("turn.conf", conf);
  std::vector<std::string> argv = {"turnserver", "-c", path};
  if (options.netns != nullptr) {
    // The command becomes "ip netns exec NAME turnserver -c PATH".
    argv.insert(argv.begin(), {"ip", "netns", "exec", options.netns->name()});
  }
  if (!process_.start(argv, dir_.path() + "/log")) return false;
  // Its listening sockets accept before the relay and auth threads run (a
  // TLS link opened that early failed once), so the last lines of its
  // start-up log count too.
  auto up = [&] {
    return process_.wait_tcp(port_, 10000) && (!tls || process_.wait_tcp(tls_port_, 10000)) &&
           answers_udp(port_, 10000) &&
           net::testing::wait_for(
               [&] {
                 const std::string log = process_.log();
                 return log.find("Total General servers") != std::string::npos &&
                        log.find("DB connection success") != std::string::npos;
               },
               10000);
  };
  if (options.netns == nullptr) return up();
  bool ok = false;
  return options.netns->run_inside([&] { ok = up(); }) && ok;
}

}  // namespace qn::ice::testing
