#include "engine/ice/testing/coturn.h"

#include <string>
#include <vector>

namespace qn::ice::testing {

bool Coturn::start(const CoturnOptions& options) {
  port_ = net::testing::free_tcp_port();
  const bool tls = !options.cert_file.empty();
  tls_port_ = tls ? net::testing::free_tcp_port() : 0;
  if (port_ == 0 || (tls && (tls_port_ == 0 || tls_port_ == port_))) return false;
  const std::string relay_ip = options.public_ip.empty() ? "127.0.0.1" : options.public_ip;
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
  if (!options.public_ip.empty()) conf += "listening-ip=" + options.public_ip + "\n";
  const std::string path = dir_.write("turn.conf", conf);
  std::vector<std::string> argv = {"turnserver", "-c", path};
  if (options.netns != nullptr) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", options.netns->name()});
  }
  if (!process_.start(argv, dir_.path() + "/log")) return false;
  auto up = [&] {
    return process_.wait_tcp(port_, 10000) && (!tls || process_.wait_tcp(tls_port_, 10000));
  };
  if (options.netns == nullptr) return up();
  bool ok = false;
  return options.netns->run_inside([&] { ok = up(); }) && ok;
}

}  // namespace qn::ice::testing
