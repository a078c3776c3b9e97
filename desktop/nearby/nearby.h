// Nearby peers: one thread that every 500 ms beacons and listens on the
// local network (the engine's discovery) and announces and browses the
// DNS-SD service (through the computer's mDNS responder), merges both into
// one list, hands it to the direct local links, tells the core of peers that
// offer a data port, and emits "nearby-change" when the page's list changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/local/lan_link.h"
#include "core/session/session.h"
#include "engine_binding/discovery.h"
#include "engine_binding/identity.h"

namespace ostrelid::nearby {

inline constexpr std::uint16_t kCallPort = 7000;
inline constexpr std::uint16_t kDiscoveryPort = 7788;
inline constexpr std::uint16_t kDataPort = 7001;
inline constexpr std::chrono::milliseconds kPass{500};
// Services a network can announce to us at once; more are ignored until
// some go. No real network comes near it.
inline constexpr std::size_t kMaxFound = 256;

struct NearbyView {
  std::string key;
  std::string display;
  std::optional<std::string> name;
  bool blocked = false;
  bool operator==(const NearbyView&) const = default;
};
nlohmann::ordered_json to_json(const std::vector<NearbyView>& views);

// Mdns: the computer's mDNS responder and one browse of our service type.
// Events come from the responder's own threads and wait until taken.
class Mdns {
 public:
  struct Event {
    enum class Kind { Resolved, Removed, Other };
    Kind kind = Kind::Other;
    std::string full_name;
    std::vector<std::pair<std::string, std::string>> txt;
    std::optional<std::string> ipv4;  // Resolved: the address, when IPv4
  };
  virtual ~Mdns() = default;
  // publish registers the service; its full name, or none when refused.
  virtual std::optional<std::string> publish(const std::string& instance, std::uint16_t port,
                                             const std::vector<std::pair<std::string, std::string>>& txt) = 0;
  // withdraw unregisters it without waiting.
  virtual void withdraw(const std::string& full_name) = 0;
  // next: a waiting event, never blocking; none when none waits or the
  // responder went away.
  virtual std::optional<Event> next() = 0;
  // alive: false once the responder went away.
  virtual bool alive() const = 0;
};
// avahi_mdns: through the running avahi-daemon; null without one.
std::unique_ptr<Mdns> avahi_mdns(std::string_view service_type);

// on_local_network: an IPv4 address inside one of this computer's
// interfaces' networks (loopback not counted) or link-local.
bool on_local_network(const std::string& ipv4);

// Bonjour: the DNS-SD side, owned by the nearby thread.
class Bonjour {
 public:
  using Start = std::function<std::unique_ptr<Mdns>()>;
  // start: none when the responder or the browse cannot start.
  static std::optional<Bonjour> start(const qn::identity::Fingerprint& own, const Start& mdns);
  Bonjour(Bonjour&&) = default;
  Bonjour& operator=(Bonjour&&) = default;
  ~Bonjour();

  void publish(std::uint16_t data_port);
  void listen(const qn::identity::Fingerprint& own);
  // stop: withdraw the own service and shut the responder down.
  void stop();
  std::vector<qn::discovery::Peer> peers() const;
  bool alive() const { return mdns_ && mdns_->alive(); }

 private:
  Bonjour() = default;
  std::string own_code_;
  std::optional<std::string> registered_;
  std::unique_ptr<Mdns> mdns_;
  std::map<std::string, qn::discovery::Peer> found_;
  std::uint16_t published_port_ = 0;
};

struct Options {
  Bonjour::Start mdns;  // avahi_mdns when empty
  std::uint16_t call_port = kCallPort;
  std::uint16_t discovery_port = kDiscoveryPort;
  std::chrono::milliseconds pass = kPass;
};

class Nearby {
 public:
  using Found = std::function<void(const qn::identity::Fingerprint&)>;
  using Emit = std::function<void(const nlohmann::ordered_json& views)>;

  // start: the service and its thread; the thread ends when the last
  // owner lets go (the core stack never does).
  static std::shared_ptr<Nearby> start(Emit emit, std::shared_ptr<lan::LanLink> link,
                                       std::shared_ptr<session::Session> session, bool enabled,
                                       Found found, Options options = {});
  ~Nearby();
  Nearby(const Nearby&) = delete;
  Nearby& operator=(const Nearby&) = delete;

  std::vector<NearbyView> list() const;
  // host_of: the address of the listed peer whose hex is key byte for byte.
  std::optional<std::string> host_of(std::string_view key) const;
  void set_enabled(bool on) { enabled_.store(on); }

 private:
  Nearby(Emit emit, std::shared_ptr<lan::LanLink> link, std::shared_ptr<session::Session> session,
         bool enabled, Found found, Options options);
  void run();
  std::vector<NearbyView> views_of(const std::vector<qn::discovery::Peer>& peers) const;

  const Emit emit_;
  const std::shared_ptr<lan::LanLink> link_;
  const std::shared_ptr<session::Session> session_;
  const Found found_;
  Options options_;
  mutable std::mutex m_;
  std::vector<qn::discovery::Peer> peers_;
  std::atomic<bool> enabled_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrelid::nearby
