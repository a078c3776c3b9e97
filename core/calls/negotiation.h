// Call negotiation: one attempt to set up a call with one peer across the
// internet. It checks who the peer is, gathers candidates with the engine's
// ICE agent while trickling them to the peer through the rendezvous mailbox,
// waits for ringing, acceptance and the answer, lets the agent select a pair
// and makes the engine call over it; the call's own handshake then proves
// the peer. Also the two senders of lone control messages: send_control
// (the negotiation's cancels) and respond (the calls service's replies).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/calls/router.h"
#include "core/rendezvous/rendezvous.h"
#include "core/runtime/runtime.h"
#include "core/session/shared_identity.h"
#include "core/settings/proxy_settings.h"
#include "core/signal/signal.h"
#include "engine/base/result.h"
#include "engine_binding/call.h"
#include "engine_binding/identity.h"

namespace ostrelid::calls {

// Cancel: shared by the calls service and one attempt.
struct Cancel {
  std::atomic<bool> cancelled{false};  // stop as soon as possible
  std::atomic<bool> quiet{false};      // and tell the peer nothing
};

enum class Progress : std::uint8_t { Calling = 0, Ringing = 1, Accepted = 2 };

struct Connected {
  std::string call_id;  // empty when the attempt had none
  std::string route;    // the agent's description of the selected pair
  std::shared_ptr<qn::call::Call> call;  // over the pair, not started
  qn::identity::Fingerprint peer;
};

struct CallFailure {
  // Numbered as the calls service reads them.
  enum class Kind : std::uint8_t {
    Canceled = 0,
    Declined = 1,
    Busy = 2,
    NoAnswer = 3,
    NotConnected = 4,
    Unreachable = 5,  // with a text
    NotRegistered = 6,
    NoNetwork = 7,
    NotTheirKey = 8,
    RelayGatherFailed = 9,
    GatherFailed = 10,
    BadOffer = 11,  // with a text
  };
  Kind kind = Kind::Canceled;
  std::string text;  // only for Unreachable and BadOffer

  bool operator==(const CallFailure&) const = default;
  std::string_view name() const;
};

// The texts that failures carry.
inline constexpr std::string_view kUnreachableOutgoing =
    "their device could not be reached; it may be offline";
inline constexpr std::string_view kUnreachableIncoming = "the caller could no longer be reached";
inline constexpr std::string_view kServerUnreachable = "the call server could not be reached";
inline constexpr std::string_view kNotAnOffer = "that was not an offer";
inline constexpr std::string_view kOfferWithoutKey = "the offer carried no key";
inline constexpr std::string_view kOfferNamesNobody = "the offer named nobody";
inline constexpr std::string_view kOfferKeyMismatch =
    "the offer's key does not match the identity it claims";

using Outcome = qn::Result<Connected, CallFailure>;
using ProgressFn = std::function<void(Progress)>;
// WallClock: wall-clock milliseconds since 1970.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_wall_ms();

// The five timings of an attempt; tests shorten them.
struct Timings {
  std::chrono::milliseconds gather{4000};
  std::chrono::milliseconds answer_deadline{30000};   // from the start
  std::chrono::milliseconds ringing_deadline{90000};  // from the start, once the peer rings
  std::chrono::milliseconds accept_extension{45000};  // from an answer or accept
  std::chrono::milliseconds wait_step{200};           // one connectivity check
};

class Negotiator {
 public:
  struct Config {
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<const session::SharedIdentity> identity;
    // The server of this attempt: the best one to place a call, the one the
    // offer came through to answer it.
    std::shared_ptr<rendezvous::Rendezvous> rendezvous;
    std::shared_ptr<CallRouter> router;
    std::optional<rendezvous::ProxySettings> proxy;
    bool relay_only = false;
    Timings timings;
    WallClock wall = system_wall_ms;
  };

  explicit Negotiator(Config config) : c_(std::move(config)) {}

  // place calls peer; call is a fresh id (empty: none), resume the id of a
  // dropped call this one resumes. Blocks the calling thread (never a
  // runtime task) for the whole attempt.
  Outcome place(const qn::identity::Fingerprint& peer, const std::string& call,
                const std::optional<std::string>& resume, std::shared_ptr<Cancel> cancel,
                ProgressFn progress);
  // accept answers an offer the calls service has accepted. Blocks likewise.
  Outcome accept(const signal::SignalMessage& offer, std::shared_ptr<Cancel> cancel,
                 ProgressFn progress);

 private:
  struct Attempt;
  struct Me {
    std::string uri;
    std::string key;
  };
  Outcome negotiate(const Attempt& attempt, const std::shared_ptr<Cancel>& cancel,
                    const ProgressFn& progress);

  Config c_;
};

// send_control sends one control message of kind with retries: three tries
// for a cancel (1 s, then 2 s apart, on the runtime's clock), one for any
// other kind. True when a server took it.
runtime::Task<bool> send_control(runtime::Runtime& rt,
                                 std::shared_ptr<const rendezvous::Rendezvous> server,
                                 signal::SignalType kind, std::optional<std::string> call,
                                 std::string my_uri, std::string peer_uri, std::string peer_key);

// respond sends one reply (ringing, accept, decline, busy) to an offer,
// once, through the server it came through; nothing is reported.
runtime::Task<void> respond(std::shared_ptr<const session::SharedIdentity> identity,
                            std::shared_ptr<const rendezvous::Rendezvous> server,
                            signal::SignalMessage offer, signal::SignalType kind);

}  // namespace ostrelid::calls
