// Two-sided fixture for the negotiation tests: the loopback rendezvous test
// server, and per side an identity with the core pieces a call needs (its
// runtime, the server list and client cache, the mailbox tasks, the call
// router and a receive loop that routes every collected call signal and
// keeps the offers it gives back, as the shell will). Also readers of what
// crossed the server, opened with the recipient's key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/calls/negotiation.h"
#include "core/calls/router.h"
#include "core/fleet/endpoints.h"
#include "core/inbox/inbox.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "core/roads/clients.h"
#include "core/runtime/runtime.h"
#include "core/session/shared_identity.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/server_process.h"
#include "engine_binding/identity.h"

namespace ostrelid::calls {
// Readable failures in test messages.
inline void PrintTo(const CallFailure& f, std::ostream* os) {
  *os << f.name() << (f.text.empty() ? "" : " \"" + f.text + "\"");
}
}  // namespace ostrelid::calls

namespace ostrelid::calls::testing {

using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;

// Server: the rendezvous test server with a certificate of its own and an
// "ice" answer naming only the given STUN/TURN lines (none by default).
class Server {
 public:
  Server();
  // name_ice: the list the server hands out; lines "url" or "url user pass".
  void name_ice(const std::vector<std::string>& urls, const std::string& user = "",
                const std::string& pass = "");
  RendezvousServer& operator*() { return *server_; }
  RendezvousServer* operator->() { return server_.get(); }
  fleet::Endpoint entry() const;

 private:
  std::unique_ptr<RendezvousServer> server_;
};

class Side {
 public:
  Side(Server& server, Timings timings = {}, bool relay_only = false);
  ~Side();

  const qn::identity::Identity& id() const { return id_; }
  qn::identity::Fingerprint fp() const { return id_.fingerprint(); }
  std::string uri() const { return id_.fingerprint().uri(); }
  runtime::Runtime& rt() { return rt_; }
  std::shared_ptr<CallRouter> router() { return router_; }
  std::shared_ptr<const session::SharedIdentity> shared() { return shared_; }
  std::shared_ptr<rendezvous::Rendezvous> client();
  Negotiator negotiator(std::shared_ptr<rendezvous::Rendezvous> client = nullptr);

  // next_offer: the next outcome the receive loop gave back (Offered,
  // Glare, Withdrawn), waiting up to ms.
  std::optional<RouteOutcome> next_offer(int ms = 20000);
  // receive_mail starts the mailbox tasks and the receive loop.
  void receive_mail();

  Timings timings;
  bool relay_only;

 private:
  runtime::Task<void> receive_loop();

  Server& server_;
  qn::identity::Identity id_;
  std::shared_ptr<const session::SharedIdentity> shared_;
  qn::net::testing::TempDir dir_;
  runtime::Runtime rt_{3};
  std::shared_ptr<fleet::Endpoints> endpoints_;
  std::shared_ptr<roads::Clients> clients_;
  std::shared_ptr<CallRouter> router_ = std::make_shared<CallRouter>();
  std::optional<inbox::Inbox> inbox_;
  std::optional<inbox::IncomingReceiver> rx_;
  runtime::JoinHandle<void> loop_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<RouteOutcome> offers_;
};

// Posted: one call signal as it crossed the server, opened by its recipient.
struct Posted {
  std::string to, from, kind;
  bool quiet = false;
  std::optional<std::string> push;
  std::string text;  // the opened payload
  std::optional<signal::SignalMessage> message;
};
// posted: every offer-path post to `to`, in order, opened with to's key.
std::vector<Posted> posted(RendezvousServer& server, const qn::identity::Identity& to);
// line_names: the names of a signalling text's lines, in order.
std::vector<std::string> line_names(const std::string& text);
std::size_t count(RendezvousServer& server, const std::string& path);

// HostNet: a namespace of the test's own whose loopback carries a routable
// address, so that agents gathering there find a host candidate; nothing
// else is routed. run() runs a function on a thread inside it.
class HostNet {
 public:
  HostNet();
  bool ok() const { return ok_; }
  bool run(const std::function<void()>& fn) const { return ns_.run_inside(fn); }

 private:
  qn::net::testing::NetNamespace ns_;
  bool ok_ = false;
};

// on_thread: runs fn on a new thread, or inside `net` when given.
std::thread on_thread(std::function<void()> fn, const HostNet* net = nullptr);

}  // namespace ostrelid::calls::testing
