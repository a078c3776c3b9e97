// The calls service: the one state machine behind every call command and
// every offer the router hands back. One call at a time: every task keeps
// the generation it started with and does nothing once it has moved on.
// All state sits behind one mutex; views reach the sink under it, in the
// order of the transitions, so neither the sink nor Audio may call back in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/calls/audio.h"
#include "core/calls/negotiation.h"
#include "core/calls/router.h"
#include "core/calls/view.h"
#include "core/chat/messenger/messenger.h"
#include "core/fleet/endpoints.h"
#include "core/roads/clients.h"
#include "core/runtime/runtime.h"
#include "core/session/session.h"
#include "engine/base/result.h"

namespace ostrelid::calls {

// Negotiations: how one attempt is negotiated. The real one builds a
// Negotiator; a scripted stand-in serves tests that need exact timing.
class Negotiations {
 public:
  virtual ~Negotiations() = default;
  virtual Outcome place(Negotiator::Config config, const qn::identity::Fingerprint& peer,
                        const std::string& call, const std::optional<std::string>& resume,
                        std::shared_ptr<Cancel> cancel, ProgressFn progress) = 0;
  virtual Outcome accept(Negotiator::Config config, const signal::SignalMessage& offer,
                         std::shared_ptr<Cancel> cancel, ProgressFn progress) = 0;
};
std::shared_ptr<Negotiations> real_negotiations();

struct CallsOptions {
  Timings timings;  // copied into every negotiation
  std::chrono::milliseconds ring{60000};
  std::array<std::chrono::milliseconds, 3> redial_waits{
      std::chrono::milliseconds(0), std::chrono::milliseconds(3000),
      std::chrono::milliseconds(6000)};
  std::chrono::milliseconds await_redial{60000};  // the caller's redial
  std::chrono::milliseconds dial_handshake{60000};
  std::chrono::milliseconds wait_handshake{61000};
  std::chrono::milliseconds monitor{250};
  std::chrono::milliseconds watcher{2000};
  // Direct calls on the local network: the port we listen on and the port
  // we dial. Peers use 7000; tests on one loopback use two free ports.
  std::uint16_t listen_port = 7000;
  std::uint16_t dial_port = 7000;
  // The local address of the default route; none when offline.
  std::function<std::optional<std::string>()> default_route;
  WallClock wall = system_wall_ms;
  std::shared_ptr<Negotiations> negotiations;  // the real ones when empty
};

using DialResult = qn::Result<void, DialRefused>;

class Calls : public std::enable_shared_from_this<Calls> {
 public:
  using Sink = std::function<void(CallEvent)>;

  static std::shared_ptr<Calls> make(std::shared_ptr<session::SharedIdentity> identity,
                                     std::shared_ptr<session::Session> session,
                                     std::shared_ptr<chat::messenger::Messenger> messenger,
                                     std::shared_ptr<fleet::Endpoints> endpoints,
                                     std::shared_ptr<roads::Clients> clients,
                                     std::shared_ptr<CallRouter> router, runtime::Runtime& rt,
                                     std::shared_ptr<Audio> audio, Sink on_event,
                                     CallsOptions options = {});
  ~Calls();

  void set_preferences(bool silence_unknown, bool always_relay);
  // watch_network starts the watcher; it ends once the service is gone.
  void watch_network();

  // Commands.
  DialResult dial(std::string_view key);
  DialResult dial_nearby(std::string_view key, std::string_view host);
  DialResult wait_for_call();
  void answer() { answer_offer(false); }
  void decline();
  void hangup();
  CallView view() const;

  // Entry points for what the router hands back.
  void offered(PendingOffer offer);
  void glare(PendingOffer offer);
  void withdrawn(const std::string& from, const std::optional<std::string>& call);

  // record leaves the call line and the call record; never under the lock.
  void record(const std::string& peer, std::string_view text, bool outgoing,
              std::uint64_t seconds, bool missed);

 private:
  struct Resuming {
    std::string key;
    std::string call_id;
    std::int64_t since_ms = 0;
    std::int64_t dropped_ms = 0;
  };
  // Yielded: we stopped our own attempt to answer the peer's crossing
  // offer. Until the answering call proves the peer, anyone could have sent
  // that offer: should it fail, our own dial is made again.
  struct Yielded {
    std::uint64_t generation = 0;
    std::string key;
    std::optional<std::string> call;  // our stopped dial's id, to withdraw it
    std::string peer_key;             // the offer's key, checked to be the peer's
  };
  struct State {
    CallView view;
    std::uint64_t generation = 0;
    std::optional<PendingOffer> pending;
    std::shared_ptr<Cancel> cancel;
    std::shared_ptr<qn::call::Call> call;
    std::unique_ptr<MediaHandle> audio;
    std::optional<std::string> live_call_id;
    std::optional<Resuming> resuming;
    bool outgoing = false;
    bool moved = false;
    bool hung_up = false;  // we ended the live call ourselves
    // The last call our own hang-up ended (key, call id): the peer, never
    // told, may redial it.
    std::optional<std::pair<std::string, std::string>> hung_up_call;
    std::optional<std::string> dialled;  // the call id of our running dial
    std::optional<Yielded> yielded;
  };
  enum class Handshake { Cancelled, Connected, Failed };
  using Lock = std::unique_lock<std::mutex>;

  Calls(std::shared_ptr<session::SharedIdentity> identity,
        std::shared_ptr<session::Session> session,
        std::shared_ptr<chat::messenger::Messenger> messenger,
        std::shared_ptr<fleet::Endpoints> endpoints, std::shared_ptr<roads::Clients> clients,
        std::shared_ptr<CallRouter> router, runtime::Runtime& rt, std::shared_ptr<Audio> audio,
        Sink on_event, CallsOptions options);

  void publish(CallView view);  // under the lock
  struct Begun {
    std::uint64_t generation = 0;
    std::shared_ptr<Cancel> cancel;
  };
  // begin starts a new attempt when the view is idle or ended.
  std::optional<Begun> begin(CallView view, bool outgoing);
  qn::Result<qn::identity::Fingerprint, DialRefused> check_dial(std::string_view key) const;
  std::optional<Negotiator::Config> negotiator(const std::optional<std::string>& server);
  void reply(const PendingOffer& offer, signal::SignalType kind);
  void answer_offer(bool resume);
  void progressed(std::uint64_t generation, const std::string& key, Progress progress);
  void connected(std::uint64_t generation, Connected connected);
  void ended(std::uint64_t generation, const std::string& key, std::int64_t since_ms,
             bool dropped);
  void failed(std::uint64_t generation, const std::string& key, CallFailure failure);
  void give_up(std::uint64_t generation);
  void stop_waiting(std::uint64_t generation);
  void network_moved();
  Handshake handshaken(qn::call::Call& call, const Cancel& cancel,
                       std::chrono::milliseconds limit);
  void finish(std::uint64_t generation, const std::string& key, Outcome outcome);
  // carry_on makes our own attempt again after a yield that did not end in
  // a proven call; false (and nothing done) when there is none to make.
  // Unlocks on success.
  bool carry_on(Lock& lock, std::uint64_t generation);

  // Withdrawal: a stopped dial of ours that the peer may still ring for.
  struct Withdrawal {
    std::optional<std::string> call;
    std::string peer_key;
  };
  static runtime::Task<void> dial_task(std::shared_ptr<Calls> self, std::string key,
                                       qn::identity::Fingerprint peer, std::string call,
                                       std::uint64_t generation, std::shared_ptr<Cancel> cancel,
                                       Withdrawal withdraw = {});
  static runtime::Task<void> nearby_task(std::shared_ptr<Calls> self, std::string key,
                                         qn::identity::Fingerprint peer, std::string host,
                                         std::uint64_t generation, std::shared_ptr<Cancel> cancel);
  static runtime::Task<void> listen_task(std::shared_ptr<Calls> self, std::uint64_t generation,
                                         std::shared_ptr<Cancel> cancel);
  static runtime::Task<void> accept_task(std::shared_ptr<Calls> self, std::string key,
                                         PendingOffer offer, std::uint64_t generation,
                                         std::shared_ptr<Cancel> cancel);
  static runtime::Task<void> ring_timer(std::shared_ptr<Calls> self, std::uint64_t generation);
  static runtime::Task<void> await_redial(std::shared_ptr<Calls> self, std::uint64_t generation);
  static runtime::Task<void> redial(std::shared_ptr<Calls> self, std::string key,
                                    std::string call_id, std::shared_ptr<Cancel> cancel,
                                    std::uint64_t generation, bool moved);
  static runtime::Task<void> monitor(std::shared_ptr<Calls> self,
                                     std::shared_ptr<qn::call::Call> call,
                                     std::uint64_t generation, std::string key, std::string route,
                                     std::int64_t since_ms, std::string audio_problem);
  static runtime::Task<void> watcher(std::weak_ptr<Calls> weak, runtime::Runtime& rt,
                                     std::chrono::milliseconds every,
                                     std::function<std::optional<std::string>()> route);

  const std::shared_ptr<session::SharedIdentity> identity_;
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<chat::messenger::Messenger> messenger_;
  const std::shared_ptr<fleet::Endpoints> endpoints_;
  const std::shared_ptr<roads::Clients> clients_;
  const std::shared_ptr<CallRouter> router_;
  runtime::Runtime& rt_;
  const std::shared_ptr<Audio> audio_;
  const Sink on_event_;
  const CallsOptions options_;

  mutable std::mutex m_;
  State state_;
  std::atomic<bool> silence_unknown_{false};
  std::atomic<bool> always_relay_{false};
};

// nearby_host: the address to dial for a peer's host text, only when it is
// an address literal (IPv6 in brackets allowed) on loopback or inside the
// network of one of this computer's interfaces; nothing otherwise.
std::optional<std::string> nearby_host(std::string_view host);

}  // namespace ostrelid::calls
