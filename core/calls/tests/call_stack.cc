/*
 * Builds the two ends of a negotiation test around one loopback server. A Side registers its
 * identity on construction, hands out negotiators that share its router, and after receive_mail
 * also runs a loop that routes incoming call signals and queues the offers for next_offer. That
 * queue is filled on the runtime and emptied on the test's thread, under the Side's mutex. The
 * free functions read the server's log of requests afterwards.
 */
#include "core/calls/tests/call_stack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/tls/testing/certificates.h"

namespace ostrelid::calls::testing {

using nlohmann::json;

Server::Server() {
  RendezvousServer::Config config;
  config.credentials = tls::testing::TestAuthority::self_signed({});
  config.wait_hold = std::chrono::milliseconds(300);
  server_ = std::make_unique<RendezvousServer>(config);
  name_ice({});
}

void Server::name_ice(const std::vector<std::string>& urls, const std::string& user,
                      const std::string& pass) {
  json entries = json::array();
  // All urls share one entry and so one user and password. With no urls the answer still parses,
  // with an empty "ice_servers" list.
  if (!urls.empty()) entries.push_back({{"urls", urls}, {"username", user}, {"credential", pass}});
  Fault f;
  f.kind = Fault::Kind::kCanned;
  f.status = 200;
  f.headers = "Content-Type: application/json\r\n";
  f.body = json{{"ice_servers", entries}, {"servers", json::array()}}.dump();
  server_->set_fault("ice", f);
}

fleet::Endpoint Server::entry() const {
  return fleet::Endpoint{server_->base_url(), "", server_->pin(), 1, 0};
}

// The identity is exported and read back to get a second object with the same keys: id_ stays with
// the test, shared_ goes to the negotiators and the inbox. shared_ is built from id_, so id_ must
// stay declared first.
Side::Side(Server& server, Timings t, bool relay)
    : timings(t),
      relay_only(relay),
      server_(server),
      id_(std::move(qn::identity::Identity::generate()).value()),
      shared_(std::make_shared<const session::SharedIdentity>(
          std::move(qn::identity::Identity::from_bytes(id_.export_bytes().bytes())).value())) {
  endpoints_ = fleet::Endpoints::open_with_floor(dir_.path(), fleet::SystemClock::make(),
                                                 {server.entry()})
                   .value();
  clients_ = roads::Clients::make(rt_, std::nullopt);
  auto registered = rt_.block_on(client()->register_identity(id_));
  EXPECT_TRUE(registered.ok());
}

Side::~Side() {
  // Without receive_mail no loop was started, and there is nothing to join.
  if (!inbox_) return;
  inbox_.reset();
  loop_.abort();
  // The loop reads rx_ and the offers: it must be over before they go.
  rt_.block_on([](runtime::JoinHandle<void> loop) -> runtime::Task<void> {
    co_await loop.join();
  }(std::move(loop_)));
}

std::shared_ptr<rendezvous::Rendezvous> Side::client() {
  return clients_->get(endpoints_->current());
}

// relay_only and timings are read on each call, so a test can change them between attempts without
// touching negotiators already made.
Negotiator Side::negotiator(std::shared_ptr<rendezvous::Rendezvous> over) {
  Negotiator::Config c;
  c.runtime = &rt_;
  c.identity = shared_;
  c.rendezvous = over ? std::move(over) : client();
  c.router = router_;
  c.relay_only = relay_only;
  c.timings = timings;
  return Negotiator(std::move(c));
}

void Side::receive_mail() {
  auto [inbox, rx] = inbox::Inbox::start(rt_, shared_, endpoints_, clients_,
                                         [](const std::string&) { return false; });
  inbox_.emplace(std::move(inbox));
  rx_.emplace(std::move(rx));
  // The loop dereferences rx_, so it is spawned only after rx_ is set.
  loop_ = rt_.spawn(receive_loop());
}

// Runs until the receiver yields nothing more. Outcomes such as Delivered are not queued, since
// the router has already dealt with them. The lock is taken after the await and never held across
// one.
runtime::Task<void> Side::receive_loop() {
  while (std::optional<inbox::Incoming> item = co_await rx_->recv()) {
    if (item->message.kind == signal::SignalType::Chat) continue;
    RouteOutcome out =
        router_->route(std::move(item->message), item->server, item->age_ms, system_wall_ms());
    if (std::holds_alternative<RouteOutcome::Offered>(out.value) ||
        std::holds_alternative<RouteOutcome::Glare>(out.value) ||
        std::holds_alternative<RouteOutcome::Withdrawn>(out.value)) {
      std::lock_guard lock(m_);
      offers_.push_back(std::move(out));
      cv_.notify_all();
    }
  }
}

std::optional<RouteOutcome> Side::next_offer(int ms) {
  std::unique_lock lock(m_);
  // The predicate is checked before waiting, so an offer queued earlier returns at once; nullopt
  // means ms ran out with the queue empty.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !offers_.empty(); })) {
    return std::nullopt;
  }
  RouteOutcome out = std::move(offers_.front());
  offers_.pop_front();
  return out;
}

std::vector<Posted> posted(RendezvousServer& server, const qn::identity::Identity& to) {
  std::vector<Posted> out;
  const std::string uri = to.fingerprint().uri();
  for (const auto& r : server.seen()) {
    if (r.method != "POST" || r.path != "/rtc/offer") continue;
    // Parsing without exceptions turns a malformed body into a value that is not an object, so the
    // next check skips it.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("to", "") != uri) continue;
    Posted p;
    p.to = uri;
    p.from = body.value("from", "");
    p.kind = body.value("kind", "");
    p.quiet = body.value("quiet", false);
    if (body.contains("push")) p.push = body["push"].get<std::string>();
    // A payload that this identity cannot open leaves the text empty, but the post is still
    // listed.
    p.text = to.open_sealed(body.value("payload", "")).value_or("");
    p.message = signal::SignalMessage::decode(p.text);
    out.push_back(std::move(p));
  }
  return out;
}

// Expects name=value lines. For "v=1\nc=xy\n" it takes "v", moves to 4, takes "c", moves to 9 and
// stops, so the final newline adds no empty name.
std::vector<std::string> line_names(const std::string& text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    names.push_back(text.substr(at, text.find('=', at) - at));
    at = end + 1;
  }
  return names;
}

std::size_t count(RendezvousServer& server, const std::string& path) {
  std::size_t n = 0;
  // Each comparison adds 0 or 1; the path must match whole, whatever the method.
  for (const auto& r : server.seen()) n += r.path == "/rtc/" + path;
  return n;
}

HostNet::HostNet() {
  ok_ = ns_.ok() && qn::net::testing::give_host_address(ns_);
}

// The thread keeps only the pointer to net, so net must outlive it. The caller has to join.
std::thread on_thread(std::function<void()> fn, const HostNet* net) {
  if (!net) return std::thread(std::move(fn));
  return std::thread([fn = std::move(fn), net] { EXPECT_TRUE(net->run(fn)); });
}

}  // namespace ostrelid::calls::testing
