// Nearby peers across two network namespaces joined by a veth pair, each
// with its own confined avahi-daemon. Host a runs the nearby service of
// this program; host b plays the peer with the engine's beacon and
// avahi-publish. Found by both means and by each alone, the records table,
// and switching visibility off from the start and while a peer is listed.
// libdbus keeps the system bus address of its first connection, so each
// test needs a process of its own, as ctest runs them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>

#include "core/local/testing/recording_roads.h"
#include "core/local/txt.h"
#include "core/session/testing/memory_keystore.h"
#include "desktop/nearby/nearby.h"
#include "desktop/nearby/testing/avahi_lab.h"

namespace ostrelid::nearby {
namespace {

using namespace std::chrono_literals;
using qn::identity::Fingerprint;
using testing::AvahiHost;
using testing::kDrop7788;
using testing::Lab;
using ojson = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

Fingerprint random_fingerprint() {
  static std::mt19937 random(std::random_device{}());
  std::array<std::uint8_t, 32> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return Fingerprint(bytes);
}

std::vector<std::string> keys(const std::vector<NearbyView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.key);
  return out;
}

// Host a's program: its session, local link and nearby service, with every
// event and found peer kept.
class Program {
 public:
  Program(Lab& lab, bool enabled) : lab_(lab) {
    auto opened = session::Session::open(
        dir_.path() + "/profile",
        session::KeystoreSealer("app.ostrelid.test", "identity-vault",
                                std::make_shared<session::testing::MemoryKeystore>()));
    EXPECT_TRUE(opened.ok());
    session = opened.value();
    auto roads = std::make_shared<lan::testing::RecordingRoads>(lan::engine_environment().wall);
    link = lan::LanLink::create(session->identity(), roads, {});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", lab.a.bus_address().c_str(), 1);
    started = Steady::now();
    // The thread is made inside a's namespace and stays there.
    EXPECT_TRUE(lab.a.ns().run_inside([&] {
      nearby = Nearby::start(
          [this](const ojson& views) {
            std::lock_guard lock(m_);
            events_.push_back({Steady::now(), views});
          },
          link, session, enabled, [this](const Fingerprint& fp) {
            std::lock_guard lock(m_);
            found_.push_back(fp.hex());
          });
    }));
  }
  ~Program() {
    nearby.reset();
    link->close_all();
  }

  std::string hex() const { return session->fingerprint().hex(); }
  std::string code() const { return lan::code_of(session->fingerprint()); }
  bool lists(const std::string& key, int ms = 20000) const {
    return AvahiHost::wait([&] {
      const auto k = keys(nearby->list());
      return std::find(k.begin(), k.end(), key) != k.end();
    }, ms);
  }
  std::vector<ojson> events() const {
    std::lock_guard lock(m_);
    std::vector<ojson> out;
    for (const auto& e : events_) out.push_back(e.second);
    return out;
  }
  // first_with: ms from start to the first event listing key; -1 if none.
  long first_with(const std::string& key) const {
    std::lock_guard lock(m_);
    for (const auto& [at, views] : events_) {
      for (const auto& v : views) {
        if (v["key"] == key)
          return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
      }
    }
    return -1;
  }
  std::vector<std::string> found() const {
    std::lock_guard lock(m_);
    return found_;
  }

  std::shared_ptr<session::Session> session;
  std::shared_ptr<lan::LanLink> link;
  std::shared_ptr<Nearby> nearby;
  Steady::time_point started;

 private:
  Lab& lab_;
  qn::net::testing::TempDir dir_;
  mutable std::mutex m_;
  std::vector<std::pair<Steady::time_point, ojson>> events_;
  std::vector<std::string> found_;
};

// Host b's beacon: the engine's discovery in b's namespace, polled often.
class Beacon {
 public:
  Beacon(AvahiHost& host, const Fingerprint& fp) {
    host.ns().run_inside([&] {
      auto started = qn::discovery::Discovery::start(fp.bytes(), kCallPort, kDiscoveryPort);
      if (started) discovery_.emplace(std::move(started).value());
    });
    if (!discovery_) return;
    discovery_->set_data_port(kDataPort);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        {
          std::lock_guard lock(m_);
          (void)discovery_->poll();
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Beacon() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return discovery_.has_value(); }
  bool hears(const std::string& hex) {
    std::lock_guard lock(m_);
    for (const auto& p : discovery_->peers()) {
      if (Fingerprint(p.fingerprint).hex() == hex) return true;
    }
    return false;
  }

 private:
  std::mutex m_;
  std::optional<qn::discovery::Discovery> discovery_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> publish_args(const std::string& instance, const std::string& code,
                                      bool call_port = true) {
  std::vector<std::string> args = {"avahi-publish", "-s", instance, "_qorelqorel._udp", "7001",
                                   "v=1", "fp=" + code, "dp=7001"};
  if (call_port) args.push_back("cp=7000");
  return args;
}

TEST(NearbyLan, FoundByBothMeansAndByEachAlone) {
  Lab lab;
  ASSERT_TRUE(lab.ok()) << lab.error;
  ASSERT_TRUE(lab.a.start_avahi()) << lab.a.avahi_log();
  ASSERT_TRUE(lab.b.start_avahi()) << lab.b.avahi_log();
  // DNS-SD alone first: no beacon reaches a.
  ASSERT_TRUE(lab.a.nft(kDrop7788));
  const Fingerprint peer = random_fingerprint();
  Beacon beacon(lab.b, peer);
  ASSERT_TRUE(beacon.ok());
  auto& published = lab.b.spawn(publish_args("Ostrelid-B", lan::code_of(peer)));

  Program a(lab, true);
  ASSERT_TRUE(a.lists(peer.hex())) << lab.a.avahi_log();
  std::cout << "DNS-SD alone: listed after " << a.first_with(peer.hex()) << " ms\n";
  EXPECT_EQ(a.nearby->host_of(peer.hex()), "198.18.47.2");
  EXPECT_EQ(a.found(), std::vector<std::string>{peer.hex()});
  // The filter held b's beacons back (its counter is not at zero).
  std::string table;
  ASSERT_TRUE(testing::run_text("ip netns exec " + lab.a.ns().name() + " nft list table inet beacon",
                                &table));
  EXPECT_EQ(table.find("counter packets 0 "), std::string::npos) << table;
  // b resolves our own service: its data port, our address, the call port.
  ASSERT_TRUE(AvahiHost::wait([&] {
    const auto seen = lab.b.browse();
    return seen.find("198.18.47.1;7001;") != std::string::npos &&
           seen.find("\"fp=" + a.code() + "\"") != std::string::npos &&
           seen.find("\"cp=7000\"") != std::string::npos;
  }, 15000)) << lab.b.browse();

  // Both: the beacon crosses again; still one entry for the peer.
  ASSERT_TRUE(lab.a.nft("delete table inet beacon\n"));
  ASSERT_TRUE(AvahiHost::wait([&] { return beacon.hears(a.hex()); }, 10000));
  std::this_thread::sleep_for(2500ms);  // a beacon period: a hears b again
  EXPECT_EQ(keys(a.nearby->list()), std::vector<std::string>{peer.hex()});

  // The beacon alone: the peer withdraws its service and our daemon stops.
  published.stop();
  lab.a.stop_avahi();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(keys(a.nearby->list()), std::vector<std::string>{peer.hex()});
  EXPECT_EQ(a.nearby->host_of(peer.hex()), "198.18.47.2");
  // Never an event without the peer once it was listed, nor a repeat.
  const auto events = a.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.size(), 1u) << e.dump();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(a.found(), std::vector<std::string>{peer.hex()}) << "found again without a gap";
}

}  // namespace
}  // namespace ostrelid::nearby

namespace ostrelid::nearby {
namespace {

// A publisher of many services in one entry group, over the daemon's bus.
constexpr char kFlood[] = R"(import dbus, sys, time
bus = dbus.SystemBus()
server = dbus.Interface(bus.get_object('org.freedesktop.Avahi', '/'), 'org.freedesktop.Avahi.Server')
group = dbus.Interface(bus.get_object('org.freedesktop.Avahi', server.EntryGroupNew()),
                       'org.freedesktop.Avahi.EntryGroup')
for i, code in enumerate(open(sys.argv[1]).read().split()):
    txt = [dbus.Array([dbus.Byte(b) for b in t.encode()], signature='y')
           for t in ('v=1', 'fp=' + code, 'dp=7001', 'cp=7000')]
    group.AddService(-1, 0, 0, 'Ostrelid-F%04d' % i, '_qorelqorel._udp', '', '',
                     dbus.UInt16(7001), txt)
group.Commit()
print('committed', flush=True)
while True:
    time.sleep(60)
)";

TEST(NearbyLan, DnsSdRecordsAndTheBoundOnServices) {
  Lab lab;
  ASSERT_TRUE(lab.ok()) << lab.error;
  ASSERT_TRUE(lab.a.start_avahi(4096)) << lab.a.avahi_log();
  ASSERT_TRUE(lab.b.start_avahi(4096)) << lab.b.avahi_log();
  Program a(lab, true);
  const Fingerprint full = random_fingerprint(), no_call_port = random_fingerprint(),
                    far = random_fingerprint();
  lab.b.spawn({"avahi-publish", "-a", "-R", "far.local", "192.0.2.7"});
  lab.b.spawn(publish_args("Ostrelid-FULL", lan::code_of(full)));
  lab.b.spawn(publish_args("Ostrelid-NOCP", lan::code_of(no_call_port), false));
  lab.b.spawn(publish_args("Ostrelid-OWN", a.code()));
  auto far_args = publish_args("Ostrelid-FAR", lan::code_of(far));
  far_args.insert(far_args.begin() + 1, {"-H", "far.local"});
  lab.b.spawn(far_args);

  ASSERT_TRUE(a.lists(full.hex())) << lab.a.avahi_log();
  ASSERT_TRUE(AvahiHost::wait([&] { return a.found().size() >= 2; }, 10000));
  // Every record resolved where b is; a has had passes enough to take them.
  ASSERT_TRUE(AvahiHost::wait([&] {
    const auto seen = lab.b.browse();
    return seen.find(";192.0.2.7;") != std::string::npos &&
           seen.find("Ostrelid-OWN") != std::string::npos;
  }, 15000)) << lab.b.browse();
  std::this_thread::sleep_for(1500ms);

  EXPECT_EQ(keys(a.nearby->list()), std::vector<std::string>{full.hex()});
  auto found = a.found();
  std::sort(found.begin(), found.end());
  auto want = std::vector<std::string>{full.hex(), no_call_port.hex()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want) << "the record without a call port still reaches the link";
  EXPECT_EQ(a.nearby->host_of(full.hex()), "198.18.47.2");
  EXPECT_EQ(a.nearby->host_of(no_call_port.hex()), std::nullopt);
  EXPECT_EQ(a.nearby->host_of(far.hex()), std::nullopt);
  std::string upper = full.hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(a.nearby->host_of(upper), std::nullopt);

  // A thousand services more: the found services stay at the bound (the
  // one without a call port among them), the list stays usable.
  qn::net::testing::TempDir flood;
  std::string codes;
  for (int i = 0; i < 1000; ++i) codes += lan::code_of(random_fingerprint()) + "\n";
  lab.b.spawn({"/usr/bin/python3", flood.write("flood.py", kFlood), flood.write("codes", codes)});
  ASSERT_TRUE(AvahiHost::wait([&] { return a.nearby->list().size() >= kMaxFound - 1; }, 90000))
      << a.nearby->list().size();
  std::this_thread::sleep_for(1500ms);
  const auto listed = a.nearby->list();
  EXPECT_EQ(listed.size(), kMaxFound - 1);
  const auto listed_keys = keys(listed);
  EXPECT_NE(std::find(listed_keys.begin(), listed_keys.end(), full.hex()), listed_keys.end());
  EXPECT_EQ(a.nearby->host_of(full.hex()), "198.18.47.2");
}

// Counts what host b receives from a: beacon datagrams, and mDNS packets
// that name our service.
class Listener {
 public:
  Listener(AvahiHost& host, const char* group, std::uint16_t port, std::string needle)
      : needle_(std::move(needle)) {
    host.ns().run_inside([&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
      ip_mreq join{};
      inet_pton(AF_INET, group, &join.imr_multiaddr);
      inet_pton(AF_INET, host.address().c_str(), &join.imr_interface);
      ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
      timeval wait{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    });
    thread_ = std::thread([this] {
      char buffer[9000];
      while (!stop_.load()) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                  reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (std::string(text) != "198.18.47.1") continue;
        if (needle_.empty() || std::string(buffer, n).find(needle_) != std::string::npos) ++count_;
      }
    });
  }
  ~Listener() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int count() const { return count_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string needle_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

TEST(NearbyLan, VisibilityOffFromTheStartAndSwitchedOff) {
  Lab lab;
  ASSERT_TRUE(lab.ok()) << lab.error;
  ASSERT_TRUE(lab.a.start_avahi()) << lab.a.avahi_log();
  ASSERT_TRUE(lab.b.start_avahi()) << lab.b.avahi_log();
  Listener beacons(lab.b, "239.255.77.66", kDiscoveryPort, "");
  Listener mdns(lab.b, "224.0.0.251", 5353, "_qorelqorel");
  ASSERT_TRUE(beacons.ok() && mdns.ok());
  const Fingerprint peer = random_fingerprint();
  Beacon beacon(lab.b, peer);
  ASSERT_TRUE(beacon.ok());
  lab.b.spawn(publish_args("Ostrelid-B", lan::code_of(peer)));

  Program a(lab, false);
  std::this_thread::sleep_for(2500ms);  // five passes
  EXPECT_EQ(beacons.count(), 0);
  EXPECT_EQ(mdns.count(), 0);
  EXPECT_TRUE(a.events().empty());
  EXPECT_FALSE(a.link->listening());
  EXPECT_TRUE(a.nearby->list().empty());

  const auto on = Steady::now();
  a.nearby->set_enabled(true);
  ASSERT_TRUE(a.lists(peer.hex()));
  std::cout << "switched on: listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - on).count()
            << " ms\n";
  ASSERT_TRUE(AvahiHost::wait([&] { return beacon.hears(a.hex()); }, 10000));
  ASSERT_TRUE(AvahiHost::wait([&] {
    return lab.b.browse().find("fp=" + a.code()) != std::string::npos;
  }, 15000));
  EXPECT_GT(beacons.count(), 0) << "the counters see what a sends";
  EXPECT_GT(mdns.count(), 0);
  EXPECT_TRUE(a.link->listening());

  const auto before = a.events().size();
  a.nearby->set_enabled(false);
  ASSERT_TRUE(AvahiHost::wait([&] { return a.events().size() > before; }, 2000));
  EXPECT_EQ(a.events().back(), ojson::array());
  // Gone from b well before the beacon's own 8 s expiry: the goodbye.
  EXPECT_TRUE(AvahiHost::wait([&] { return !beacon.hears(a.hex()); }, 3000));
  EXPECT_TRUE(AvahiHost::wait([&] {
    return lab.b.browse().find("fp=" + a.code()) == std::string::npos;
  }, 10000));
  EXPECT_FALSE(a.link->listening());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.events().size(), before + 1) << "one event for switching off";
  EXPECT_TRUE(a.nearby->list().empty());
}

}  // namespace
}  // namespace ostrelid::nearby
