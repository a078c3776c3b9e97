// The mDNS side through the computer's own responder (avahi-daemon) and its
// client library with a threaded poll: the daemon does the network work.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <deque>

#include "desktop/nearby/nearby.h"

namespace ostrelid::nearby {
namespace {

// Events waiting beyond this are dropped: the list is drained every pass.
constexpr std::size_t kMaxWaiting = 4096;

std::string without_local(std::string_view type) {
  // The suffix goes only when something stands before it: "_x._tcp.local." becomes "_x._tcp",
  // while ".local." alone stays whole.
  constexpr std::string_view suffix = ".local.";
  if (type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix)
    type.remove_suffix(suffix.size());
  return std::string(type);
}

// Resolved and Removed events both take their name from here, so the two match as keys for the
// same service. A name that cannot be joined comes back empty.
std::string full_name(const char* name, const char* type, const char* domain) {
  char joined[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return {};
  return joined;
}

// Two threads meet here. The library's poll thread runs the static callbacks, which resolve
// services, queue events and clear alive_; the owner's thread publishes, withdraws and drains the
// queue. The poll lock guards groups_ and the Avahi calls made from outside the loop, while
// events_m_ guards the queue alone.
class AvahiMdns final : public Mdns {
 public:
  explicit AvahiMdns(std::string type) : type_(std::move(type)) {}

  // The poll thread starts last, so client_ and browser_ are set before browsed can run, and no
  // lock is needed here. After a failure the destructor frees whatever was already made.
  bool open() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return false;
    int error = 0;
    // Without a running daemon this fails at once.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                               &AvahiMdns::client_changed, this, &error);
    if (!client_) return false;
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type_.c_str(),
                                         nullptr, AvahiLookupFlags(0), &AvahiMdns::browsed, this);
    if (!browser_) return false;
    return avahi_threaded_poll_start(poll_) == 0;
  }

  // Stopping the thread first means that no callback runs on an object being torn down. The client
  // goes before the poll it was created on.
  ~AvahiMdns() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    // Freeing the client frees its browser, resolvers and entry groups.
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  std::optional<std::string> publish(
      const std::string& instance, std::uint16_t port,
      const std::vector<std::pair<std::string, std::string>>& txt) override {
    Locked lock(poll_);
    AvahiStringList* list = nullptr;
    // Each add puts its pair at the head of the list, so walking backwards keeps the given order:
    // for a, b it adds b, then a, and the list reads a, b.
    for (auto it = txt.rbegin(); it != txt.rend(); ++it)
      list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
    AvahiEntryGroup* group = avahi_entry_group_new(client_, &AvahiMdns::group_changed, nullptr);
    // No host name: the daemon announces the computer's own, with its
    // addresses kept up to date.
    const bool added =
        group &&
        avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                             AvahiPublishFlags(0), instance.c_str(), type_.c_str(),
                                             nullptr, nullptr, port, list) == 0 &&
        avahi_entry_group_commit(group) == 0;
    // The list is ours to free whether or not the group was committed. A group that failed is
    // freed below and does not enter groups_.
    avahi_string_list_free(list);
    if (!added) {
      if (group) avahi_entry_group_free(group);
      return std::nullopt;
    }
    const std::string name = full_name(instance.c_str(), type_.c_str(), "local");
    // groups_ holds raw pointers, so a group already stored under this name is freed before its
    // entry is overwritten.
    if (auto old = groups_.find(name); old != groups_.end()) avahi_entry_group_free(old->second);
    groups_[name] = group;
    return name;
  }

  void withdraw(const std::string& name) override {
    Locked lock(poll_);
    const auto found = groups_.find(name);
    if (found == groups_.end()) return;
    avahi_entry_group_free(found->second);
    groups_.erase(found);
  }

  // Takes events_m_ but not the poll lock, so draining the queue does not stop the event loop.
  std::optional<Event> next() override {
    std::lock_guard lock(events_m_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  bool alive() const override { return alive_.load(); }

 private:
  // Scoped hold on the event loop, for threads outside it. Callbacks already run with this lock
  // held and must not take it.
  struct Locked {
    explicit Locked(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
    ~Locked() { avahi_threaded_poll_unlock(poll); }
    AvahiThreadedPoll* poll;
  };

  void push(Event event) {
    std::lock_guard lock(events_m_);
    if (events_.size() < kMaxWaiting) events_.push_back(std::move(event));
  }

  // Nothing sets alive_ back to true: after a failure the owner has to build a new object.
  static void client_changed(AvahiClient*, AvahiClientState state, void* self) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiMdns*>(self)->alive_.store(false);
  }

  static void group_changed(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

  static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* opaque) {
    auto* self = static_cast<AvahiMdns*>(opaque);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        // The resolver frees itself once it answered.
        avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain,
                                   AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiMdns::resolved,
                                   self);
        break;
      case AVAHI_BROWSER_REMOVE:
        self->push({Event::Kind::Removed, full_name(name, type, domain), {}, std::nullopt});
        break;
      case AVAHI_BROWSER_FAILURE:
        self->alive_.store(false);
        break;
      default:
        break;
    }
  }

  // Ends one lookup. The port argument is ignored, since Bonjour::listen takes its ports from the
  // text record. A failed lookup queues nothing but still frees its resolver.
  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char* type,
                       const char* domain, const char*, const AvahiAddress* address, uint16_t,
                       AvahiStringList* txt, AvahiLookupResultFlags, void* opaque) {
    auto* self = static_cast<AvahiMdns*>(opaque);
    if (event == AVAHI_RESOLVER_FOUND) {
      Event found{Event::Kind::Resolved, full_name(name, type, domain), {}, std::nullopt};
      for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
          // A key without a value comes with a null value and is stored with an empty string.
          found.txt.emplace_back(key, value ? value : "");
          avahi_free(key);
          avahi_free(value);
        }
      }
      // Without an IPv4 address the event still goes out with ipv4 unset, and Bonjour::listen
      // skips it.
      if (address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX];
        if (avahi_address_snprint(text, sizeof text, address)) found.ipv4 = text;
      }
      self->push(std::move(found));
    }
    avahi_service_resolver_free(resolver);
  }

  const std::string type_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<std::string, AvahiEntryGroup*> groups_;
  std::mutex events_m_;
  std::deque<Event> events_;
  std::atomic<bool> alive_{true};
};

}  // namespace

// Answers null when the client, browser or poll thread cannot be set up, so a non-null result is
// already browsing. The object must keep its address, because the callbacks hold a pointer to it.
std::unique_ptr<Mdns> avahi_mdns(std::string_view service_type) {
  auto mdns = std::make_unique<AvahiMdns>(without_local(service_type));
  if (!mdns->open()) return nullptr;
  return mdns;
}

}  // namespace ostrelid::nearby
