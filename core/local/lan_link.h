// Direct local links: engine calls with nearby peers that carry only texts
// (chat envelopes) while both programs are on one network. LanLink answers
// calls on our data port (the listener thread), dials nearby peers when a
// road is wanted (open), keeps one link per peer, settles the tie when two
// peers dial each other at once, registers each live link as the peer's road,
// and watches every link on a thread of its own: texts go to a callback, and
// a link without traffic for 8 s is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/local/link_call.h"
#include "engine/net/clock.h"
#include "engine_binding/discovery.h"
#include "engine_binding/identity.h"

namespace ostrelid::lan {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The part of the road table that the links use: a link registers itself as
// the peer's road and clears itself when it ends; last_sent gives the wall
// time (ms since 1970) of our last send to a peer. Peers are named by their
// 64 lower-case hex digits.
class LinkRoads {
 public:
  virtual ~LinkRoads() = default;
  virtual void set_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) = 0;
  // clear_link forgets the peer's link only if it is this very call.
  virtual void clear_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) = 0;
  virtual std::optional<std::int64_t> last_sent(const std::string& peer) = 0;
};

struct Hooks {
  // may_link: whether a link with this peer is allowed (blocked peers are
  // not). Called with the state locked: it must not call back into LanLink.
  std::function<bool(const qn::identity::Fingerprint&)> may_link;
  // on_texts: texts that arrived over the peer's link, in order, at most 16.
  std::function<void(const qn::identity::Fingerprint&, std::vector<std::string>)> on_texts;
  // on_link: a link with the peer has just become its road.
  std::function<void(const qn::identity::Fingerprint&)> on_link;
  // on_listening: the listener started or stopped holding the data port.
  std::function<void(bool)> on_listening;
};

// What the links run on: the call maker, a steady clock for deadlines and
// sleeps, and the wall clock (milliseconds since 1970, 0 before).
struct LinkEnvironment {
  std::shared_ptr<CallMaker> calls;
  std::shared_ptr<qn::net::Clock> clock;
  std::shared_ptr<qn::net::Clock> wall;
};

// engine_environment: engine calls, the engine's clock and the system clock.
LinkEnvironment engine_environment();

inline constexpr std::uint16_t kDefaultDataPort = 7001;
inline constexpr std::int32_t kAnswerTimeoutMs = 30000;
inline constexpr std::int64_t kDialDeadlineMs = 4000;
inline constexpr std::int64_t kHoldOffMs = 10000;
inline constexpr std::int64_t kIdleMs = 7999;  // closed when idle for longer
inline constexpr std::int64_t kQuickFailureMs = 1999;
inline constexpr std::size_t kDrainBatch = 16;

class LanLink : public std::enable_shared_from_this<LanLink> {
 public:
  // create: a LanLink on data port 7001 over engine calls ("new").
  static std::shared_ptr<LanLink> create(std::shared_ptr<SharedIdentity> identity,
                                         std::shared_ptr<LinkRoads> roads, Hooks hooks);
  static std::shared_ptr<LanLink> on_port(std::shared_ptr<SharedIdentity> identity,
                                          std::shared_ptr<LinkRoads> roads, Hooks hooks,
                                          std::uint16_t port);
  static std::shared_ptr<LanLink> on_port(std::shared_ptr<SharedIdentity> identity,
                                          std::shared_ptr<LinkRoads> roads, Hooks hooks,
                                          std::uint16_t port, LinkEnvironment environment);

  LanLink(const LanLink&) = delete;
  LanLink& operator=(const LanLink&) = delete;
  ~LanLink();

  // set_nearby replaces the list of nearby peers.
  void set_nearby(std::vector<qn::discovery::Peer> peers);
  // arm starts the listener unless one runs.
  void arm();
  bool listening() const { return listening_.load(); }
  // session: the call of the peer's link while it is live (not asked to
  // stop, in call).
  std::shared_ptr<LinkCall> session(const qn::identity::Fingerprint& peer);
  // open: the peer's live link, dialling the peer first when it is nearby
  // and may be dialled now; null otherwise. Blocks up to about 4 s.
  std::shared_ptr<LinkCall> open(const qn::identity::Fingerprint& peer, bool in_live_call);
  // adopt registers a call already in call as the peer's link (unless it
  // loses the tie with a live link of the other direction) and watches it;
  // the flag it returns is set once the link is closed and hung up.
  Flag adopt(const qn::identity::Fingerprint& peer, std::shared_ptr<LinkCall> call, bool outgoing);
  // close_all stops the listener and asks every link to close.
  void close_all();
  // drain takes up to 16 texts waiting on the call.
  static std::vector<std::string> drain(const LinkCall& call);
  // failed records now as the last failure with the peer of this code.
  void failed(const std::string& code);

  const std::string& own_code() const { return own_code_; }
  std::uint16_t data_port() const { return data_port_; }

 private:
  struct Link {
    std::shared_ptr<LinkCall> call;
    Flag stop;
    bool outgoing = false;
  };
  struct Listener {
    Flag stop;
    Flag finished;
    std::thread thread;
  };

  LanLink(std::shared_ptr<SharedIdentity> identity, std::shared_ptr<LinkRoads> roads, Hooks hooks,
          std::uint16_t port, LinkEnvironment environment);

  static bool live(const Link& link);
  std::int64_t wall_now() const;
  bool may_dial(const std::string& code, const qn::identity::Fingerprint& peer, bool in_live_call,
                qn::discovery::Peer& target);
  std::shared_ptr<LinkCall> dial(const std::string& code, const qn::identity::Fingerprint& peer,
                                 const qn::discovery::Peer& target);
  bool await_in_call(LinkCall& call, std::int64_t deadline_ms) const;
  void forget(const std::string& code, const std::shared_ptr<LinkCall>& call);
  std::size_t hand_on(const qn::identity::Fingerprint& peer, const LinkCall& call);
  void set_listening(bool on);
  void stop_listener();

  void watch(qn::identity::Fingerprint peer, std::shared_ptr<LinkCall> call, bool outgoing,
             Flag stop, Flag done);
  void listen(Flag stop);
  void back_off(const Flag& stop, int failures);
  void serve(std::unique_ptr<LinkCall> call, const Flag& stop);

  const std::shared_ptr<SharedIdentity> identity_;
  const std::shared_ptr<LinkRoads> roads_;
  const Hooks hooks_;
  const std::uint16_t data_port_;
  const LinkEnvironment env_;
  std::string own_code_;

  std::mutex state_mutex_;
  std::vector<qn::discovery::Peer> nearby_;
  std::map<std::string, Link> links_;
  std::set<std::string> pending_;
  std::map<std::string, std::int64_t> failures_;

  std::mutex listener_mutex_;
  std::optional<Listener> listener_;

  std::atomic<bool> listening_{false};
};

}  // namespace ostrelid::lan
