// A NAT lab of network namespaces: two homes, each behind a router of its
// own, and a public side between the routers that runs a STUN/TURN server.
//
//   home A 198.19.1.2 -- 198.19.1.1 router A 198.18.0.2 --+
//                                                          198.18.0.1/.5 public (coturn on .1)
//   home B 198.19.2.2 -- 198.19.2.1 router B 198.18.0.6 --+
//
// With masquerade the routers hide their homes behind their public address
// (nftables); without it the public side routes to both homes, so host
// candidates reach each other. Everything is deleted with the lab.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/netns.h"

namespace qn::ice::testing {

class NatLab {
 public:
  static constexpr const char* kPublicIp = "198.18.0.1";

  // start builds the namespaces and starts the server; "" or what failed.
  std::string start(bool masquerade);

  // home runs fn on a thread inside home 0 (A) or 1 (B); sockets opened
  // there stay there.
  bool in_home(int side, const std::function<void()>& fn) const;
  // The server's URIs with its port: "stun:198.18.0.1:P" and so on.
  std::string uri(const char* scheme, const char* query = "") const;
  const Coturn& turn() const { return turn_; }

 private:
  net::testing::NetNamespace public_;
  net::testing::NetNamespace router_[2];
  net::testing::NetNamespace home_[2];
  net::testing::NetNamespace void_;
  Coturn turn_;
};

}  // namespace qn::ice::testing
