/*
 * Keeps one map from URL to client behind a mutex. make only wraps Rendezvous::create in a Build,
 * so both factories end in the same get.
 */
#include "core/roads/clients.h"

namespace ostrelid::roads {

std::shared_ptr<Clients> Clients::make(runtime::Runtime& rt,
                                       std::optional<rendezvous::ProxySettings> proxy,
                                       rendezvous::Options options) {
  Build build = [&rt, options = std::move(options)](const std::string& url,
                                                     std::optional<std::string> pin,
                                                     std::optional<rendezvous::ProxySettings> p) {
    return rendezvous::Rendezvous::create(rt, url, std::move(pin), std::move(p), options);
  };
  return make_with(std::move(proxy), std::move(build));
}

std::shared_ptr<Clients> Clients::make_with(std::optional<rendezvous::ProxySettings> proxy,
                                            Build build) {
  return std::shared_ptr<Clients>(new Clients(std::move(proxy), std::move(build)));
}

std::shared_ptr<rendezvous::Rendezvous> Clients::get(const fleet::Endpoint& entry) {
  // Held through the build, so two threads asking for a new URL share one client; lookups of other
  // URLs wait meanwhile.
  std::lock_guard lock(m_);
  // The key is the URL text as given: the same address with a final slash added gets a second
  // client.
  const auto it = clients_.find(entry.url);
  if (it != clients_.end()) return it->second;
  Made made = build_(entry.url, entry.certSha256, proxy_);
  if (!made) return nullptr;
  clients_.emplace(entry.url, *made);
  return *made;
}

}  // namespace ostrelid::roads
