// The rendezvous clients of the process, one per server URL, made on first
// use with that server's certificate pin and the proxy given at creation.
// Everything that talks to a server takes its client here after choosing
// the server from Endpoints.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/fleet/fleet.h"
#include "core/rendezvous/rendezvous.h"
#include "core/runtime/runtime.h"
#include "core/settings/proxy_settings.h"

namespace ostrelid::roads {

class Clients {
 public:
  using Made = qn::Result<std::shared_ptr<rendezvous::Rendezvous>, std::string>;
  // Build makes one client: Rendezvous::create unless a test gives another.
  using Build = std::function<Made(const std::string& url, std::optional<std::string> pin,
                                   std::optional<rendezvous::ProxySettings> proxy)>;

  // make: an empty cache. The runtime runs the clients' requests and must
  // outlive them; options reach every client made.
  static std::shared_ptr<Clients> make(runtime::Runtime& rt,
                                       std::optional<rendezvous::ProxySettings> proxy,
                                       rendezvous::Options options = {});
  static std::shared_ptr<Clients> make_with(std::optional<rendezvous::ProxySettings> proxy,
                                            Build build);

  // get: the client for the entry's URL, made now with the entry's pin when
  // there is none yet; nothing when it cannot be made (tried again next
  // time). A later pin for a URL does not change its client.
  std::shared_ptr<rendezvous::Rendezvous> get(const fleet::Endpoint& entry);
  // proxy: the proxy settings every client is made with.
  const std::optional<rendezvous::ProxySettings>& proxy() const { return proxy_; }

 private:
  Clients(std::optional<rendezvous::ProxySettings> proxy, Build build)
      : proxy_(std::move(proxy)), build_(std::move(build)) {}

  const std::optional<rendezvous::ProxySettings> proxy_;
  const Build build_;
  std::mutex m_;  // held while a missing client is made
  std::map<std::string, std::shared_ptr<rendezvous::Rendezvous>> clients_;
};

}  // namespace ostrelid::roads
