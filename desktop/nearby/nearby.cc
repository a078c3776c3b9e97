/*
 * Finds other devices on the local network and keeps the list of them for the interface and the
 * link. One thread works in passes: it merges the peers of the engine's discovery with those read
 * from mDNS, reports newcomers, hands the result to the link, stores it under a mutex and emits
 * the views when they changed. Bonjour turns responder events into peers and is used by that
 * thread alone, so it has no lock. Switching the service off drops both sources and clears the
 * list.
 */
#include "desktop/nearby/nearby.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <set>

#include "core/calls/service.h"
#include "core/local/txt.h"

namespace ostrelid::nearby {

using ojson = nlohmann::ordered_json;
using qn::discovery::Peer;
using qn::identity::Fingerprint;

ojson to_json(const std::vector<NearbyView>& views) {
  ojson list = ojson::array();
  for (const auto& v : views) {
    ojson item;
    item["key"] = v.key;
    item["display"] = v.display;
    item["name"] = v.name ? ojson(*v.name) : ojson(nullptr);
    item["blocked"] = v.blocked;
    list.push_back(std::move(item));
  }
  return list;
}

bool on_local_network(const std::string& ipv4) {
  in_addr a{};
  if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
  // The shifts need host byte order. The 127 block is refused before anything else, and what
  // neither test settles is left to nearby_host.
  const std::uint32_t host = ntohl(a.s_addr);
  if ((host >> 24) == 127) return false;
  if ((host >> 16) == 0xA9FE) return true;  // 169.254/16
  return calls::nearby_host(ipv4).has_value();
}

std::optional<Bonjour> Bonjour::start(const Fingerprint& own, const Start& mdns) {
  auto responder = mdns ? mdns() : avahi_mdns(lan_txt::kServiceType);
  if (!responder) return std::nullopt;
  Bonjour b;
  b.own_code_ = lan::code_of(own);
  b.mdns_ = std::move(responder);
  return b;
}

Bonjour::~Bonjour() = default;

void Bonjour::publish(std::uint16_t data_port) {
  // run() calls this pass after pass, so an unchanged port must do no work. After 4000, another
  // 4000 does nothing, 4100 withdraws and publishes anew, and 0 only withdraws.
  if (data_port == published_port_) return;
  published_port_ = data_port;
  if (registered_) {
    mdns_->withdraw(*registered_);
    registered_.reset();
  }
  if (data_port == 0) return;
  registered_ = mdns_->publish(lan_txt::instance_name(own_code_), data_port,
                               lan_txt::txt(own_code_, data_port, kCallPort));
}

void Bonjour::listen(const Fingerprint& own) {
  while (auto event = mdns_->next()) {
    if (event->kind == Mdns::Event::Kind::Removed) {
      found_.erase(event->full_name);
      continue;
    }
    if (event->kind != Mdns::Event::Kind::Resolved) continue;
    const auto& txt = event->txt;
    const lan_txt::Lookup lookup = [&txt](std::string_view key) -> std::optional<std::string> {
      for (const auto& [k, v] : txt) {
        if (k == key) return v;
      }
      return std::nullopt;
    };
    const auto read = lan_txt::read(lookup, own);
    // A rejected event leaves an earlier entry of the same name as it was; entries do not age and
    // go when their Removed event arrives.
    if (!read || !event->ipv4 || !on_local_network(*event->ipv4)) continue;
    const bool known = found_.count(event->full_name) != 0;
    // At the limit a new name is turned away, but a known one can still update its entry.
    if (!known && found_.size() >= kMaxFound) continue;
    Peer peer;
    peer.endpoint = *event->ipv4 + ":" + std::to_string(read->data_port);
    peer.fingerprint = read->fingerprint.bytes();
    peer.last_seen_ms = 0;
    peer.port = read->call_port;
    peer.data_port = read->data_port;
    found_[event->full_name] = std::move(peer);
  }
}

// mdns_ is null afterwards, so publish and listen must not be called again. A second stop does
// nothing.
void Bonjour::stop() {
  if (registered_ && mdns_) mdns_->withdraw(*registered_);
  registered_.reset();
  mdns_.reset();
}

std::vector<Peer> Bonjour::peers() const {
  std::vector<Peer> out;
  out.reserve(found_.size());
  for (const auto& [name, peer] : found_) out.push_back(peer);
  return out;
}

// The thread starts once construction is complete and gets a plain pointer, so it does not keep
// the service alive.
std::shared_ptr<Nearby> Nearby::start(Emit emit, std::shared_ptr<lan::LanLink> link,
                                      std::shared_ptr<session::Session> session, bool enabled,
                                      Found found, Options options) {
  std::shared_ptr<Nearby> nearby(new Nearby(std::move(emit), std::move(link), std::move(session),
                                            enabled, std::move(found), std::move(options)));
  // Throws std::system_error ("failed to spawn thread") when refused.
  nearby->thread_ = std::thread([raw = nearby.get()] { raw->run(); });
  return nearby;
}

Nearby::Nearby(Emit emit, std::shared_ptr<lan::LanLink> link,
               std::shared_ptr<session::Session> session, bool enabled, Found found,
               Options options)
    : emit_(std::move(emit)),
      link_(std::move(link)),
      session_(std::move(session)),
      found_(std::move(found)),
      options_(std::move(options)),
      enabled_(enabled) {}

// Joining here keeps the members alive until run() returns. The last reference must therefore not
// be dropped inside emit_ or found_, which run on that same thread.
Nearby::~Nearby() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<NearbyView> Nearby::views_of(const std::vector<Peer>& peers) const {
  std::vector<NearbyView> views;
  for (const auto& p : peers) {
    // Peers without a call port are left out here and in host_of, so the two agree on which keys
    // exist.
    if (p.port == 0) continue;
    const Fingerprint fp(p.fingerprint);
    const std::string key = fp.hex();
    views.push_back({key, fp.display(), session_->name_of(key), session_->is_blocked(key)});
  }
  return views;
}

std::vector<NearbyView> Nearby::list() const {
  std::vector<Peer> peers;
  {
    // Only the copy is made under m_, so the session lookups in views_of do not hold up run().
    std::lock_guard lock(m_);
    peers = peers_;
  }
  return views_of(peers);
}

std::optional<std::string> Nearby::host_of(std::string_view key) const {
  std::lock_guard lock(m_);
  for (const auto& p : peers_) {
    if (p.port != 0 && Fingerprint(p.fingerprint).hex() == key) return p.host();
  }
  return std::nullopt;
}

void Nearby::run() {
  // Named so that its CPU can be told apart in /proc.
  pthread_setname_np(pthread_self(), "nearby");
  const Fingerprint own = session_->fingerprint();
  std::optional<qn::discovery::Discovery> discovery;
  std::optional<Bonjour> bonjour;
  std::set<std::string> seen;
  std::uint16_t last_data_port = 0;
  std::vector<NearbyView> last_emitted;
  // Sleeps in short steps so that a dropped service ends its thread soon.
  const auto sleep_pass = [this] {
    const auto until = std::chrono::steady_clock::now() + options_.pass;
    while (!stop_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min(options_.pass, std::chrono::milliseconds(50)));
  };

  while (true) {
    sleep_pass();
    if (stop_.load()) break;
    if (enabled_.load()) {
      if (!discovery) {
        // A failed start leaves discovery empty, and the next pass tries again.
        auto started = qn::discovery::Discovery::start(own.bytes(), options_.call_port,
                                                       options_.discovery_port);
        if (started) discovery.emplace(std::move(started).value());
        link_->arm();
      }
      // A responder that went away is started again at the next pass.
      if (bonjour && !bonjour->alive()) bonjour.reset();
      if (!bonjour) bonjour = Bonjour::start(own, options_.mdns);
      const std::uint16_t data_port = link_->listening() ? link_->data_port() : 0;

      std::vector<Peer> engine_peers;
      if (discovery) {
        if (data_port != last_data_port) discovery->set_data_port(data_port);
        (void)discovery->poll();
        engine_peers = discovery->peers();
      }
      std::vector<Peer> dns_peers;
      if (bonjour) {
        bonjour->publish(data_port);
        bonjour->listen(own);
        dns_peers = bonjour->peers();
      }
      auto merged = lan_txt::merge(engine_peers, dns_peers);

      std::set<std::string> now_seen;
      // found_ hears of a peer that has a data port and was absent from the previous pass. One
      // seen in passes 1 and 2, gone in 3 and back in 4 is reported in 1 and 4. The insert also
      // stops a duplicate within one pass from being reported twice.
      for (const auto& p : merged) {
        if (p.data_port == 0) continue;
        const Fingerprint fp(p.fingerprint);
        const std::string hex = fp.hex();
        if (now_seen.insert(hex).second && !seen.count(hex) && found_) found_(fp);
      }
      seen = std::move(now_seen);
      // The link must get the list before the move below takes it away.
      link_->set_nearby(merged);
      {
        std::lock_guard lock(m_);
        peers_ = std::move(merged);
      }
      last_data_port = data_port;
    } else if (bonjour || discovery) {
      if (bonjour) bonjour->stop();
      bonjour.reset();
      discovery.reset();  // says goodbye
      link_->close_all();
      {
        std::lock_guard lock(m_);
        peers_.clear();
      }
      seen.clear();
      // Without this, a Discovery started after switching on again could find the port unchanged
      // and not be told it.
      last_data_port = 0;
    }
    // This also runs while the service is off, so the emptied list reaches the interface. Names
    // and block marks are read afresh, and a change in either is enough to emit. last_emitted
    // starts empty, so an empty first list sends nothing.
    auto views = list();
    if (views != last_emitted) {
      if (emit_) emit_(to_json(views));
      last_emitted = std::move(views);
    }
  }
}

}  // namespace ostrelid::nearby
