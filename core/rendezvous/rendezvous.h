// The client of one rendezvous server. Peers register there, look each
// other up, leave sealed offers in each other's mailbox and read their own,
// by long poll (wait) or at once (collect); the server also hands out the
// STUN and TURN servers and the signed server list.
//
// Every operation is a Task on the core's runtime. The HTTP exchange runs on
// the runtime's blocking pool: the virtual-time runtime then holds its clock
// while a request is out, and an aborted task stops its request within a
// second. register_identity, wait and collect sign their request when they
// are called, before the Task first suspends, so a caller that keeps the
// identity behind a mutex holds it only while the request is built.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rendezvous/deployment.h"
#include "core/rendezvous/http_client.h"
#include "core/rendezvous/replies.h"
#include "core/runtime/runtime.h"
#include "core/settings/proxy_settings.h"
#include "engine_binding/identity.h"

namespace ostrelid::rendezvous {

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds request{15000};
  std::chrono::milliseconds long_poll{35000};
};

struct Options {
  SignedLabels labels = deployment().labels;
  Timeouts timeouts;
  // Trusted roots in place of the system's for servers without a pin; for
  // tests and private deployments.
  std::string ca_file;
};

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
 public:
  template <class T>
  using Op = runtime::Task<Outcome<T>>;

  // create: the client of the server at `base`. With a pin only the
  // certificate with that SHA-256 is accepted; without one the system's
  // roots decide. The error text comes from an unusable proxy or libcurl.
  static qn::Result<std::shared_ptr<Rendezvous>, std::string> create(
      runtime::Runtime& rt, std::string_view base, std::optional<std::string> pin,
      std::optional<ProxySettings> proxy, Options options = {});

  // base: the URL given to create without its trailing "/" characters.
  const std::string& base() const { return base_; }
  // url: base, "/rtc/", path.
  std::string url(std::string_view path) const;

  Op<Directory> lookup(std::string_view peer_uri) const;
  // register_identity publishes the identity's key and key cards.
  Op<void> register_identity(const qn::identity::Identity& identity) const;
  Op<void> send(std::string_view to, std::string_view from, std::string_view payload, bool quiet,
                std::string_view kind, std::optional<std::string> push) const;
  Op<std::vector<Envelope>> wait(const qn::identity::Identity& identity) const;
  Op<std::vector<Envelope>> collect(const qn::identity::Identity& identity) const;
  Op<IceServers> ice_servers() const;
  // fleet: the server list text exactly as received.
  Op<std::string> fleet() const;

  // connections_made: TLS connections opened so far (see HttpClient).
  std::uint64_t connections_made() const { return http_->connections_made(); }

 private:
  Rendezvous(runtime::Runtime& rt, std::string base, std::unique_ptr<HttpClient> http,
             Options options);

  using Query = std::vector<std::pair<std::string, std::string>>;
  HttpRequest get_request(std::string_view path, const Query& query,
                          std::chrono::milliseconds timeout) const;
  HttpRequest post_request(std::string_view path, std::string json_body) const;
  // signed_read: the wait or collect request, or nothing when signing failed.
  std::optional<HttpRequest> signed_read(std::string_view path, const qn::identity::Identity& id,
                                         std::chrono::milliseconds timeout) const;

  // exchange runs one request on the blocking pool.
  static runtime::Task<HttpReply> exchange(std::shared_ptr<const Rendezvous> self,
                                           HttpRequest request);

  runtime::Runtime& rt_;
  std::string base_;
  std::unique_ptr<HttpClient> http_;
  Options options_;
};

// read: a reply as JSON, or its failure (status, transport, not JSON).
Outcome<nlohmann::json> read(const HttpReply& reply);
// network: the transport failure as RendezvousError::Network.
RendezvousError network(const HttpReply& reply);

}  // namespace ostrelid::rendezvous
