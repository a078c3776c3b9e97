// Direct data paths: an engine call between two peers over a pair that the
// engine's ICE checks found, set up on demand through dpo (offer), dpa
// (answer) and dpx (decline) envelopes and used only for its in-call texts.
// The opening side is controlling; the answering side keeps its thread for
// as long as the path lives and registers the call as the peer's link.
//
// STUN only: relay servers never reach the agent and relay candidates are
// neither offered nor added, so a path is direct or not made at all.
//
// Everything here blocks its thread. The agent and the engine call sit
// behind small seams (Agent, lan::LinkCall) and every wait reads the
// injected clock, so tests run the time-outs on virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local/lan_link.h"
#include "core/local/link_call.h"
#include "core/runtime/channel.h"
#include "core/session/shared_identity.h"
#include "engine/net/clock.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::data_path {

using qn::identity::Fingerprint;

// Limits and timings.
inline constexpr std::size_t kMaxOffered = 12;
inline constexpr std::size_t kMaxSignalText = 928;  // the engine's in-call text limit
inline constexpr std::int64_t kGatherMs = 4000;
inline constexpr std::int64_t kAnswerWaitInCallMs = 8000;
inline constexpr std::int64_t kAnswerWaitMs = 45000;
inline constexpr std::int64_t kChecksInCallMs = 8000;
inline constexpr std::int64_t kChecksMs = 20000;
inline constexpr std::int64_t kCheckStepMs = 200;
inline constexpr std::int64_t kInCallWaitMs = 10000;
inline constexpr std::int64_t kInCallPollMs = 50;
inline constexpr std::int64_t kReadPollMs = 40;
inline constexpr std::size_t kReadBatch = 16;
// After its leg has hung up, how long a path's reader waits at most for
// the engine call to end (its goodbye takes at most 1.5 s).
inline constexpr std::int64_t kReadAfterHangupMs = 5000;

// hand_on_texts: every text waiting on the call, in takes of at most
// kReadBatch, each take to hand, until none waits.
template <class Call, class Hand>
void hand_on_texts(const Call& call, Hand&& hand) {
  for (;;) {
    std::vector<std::string> take;
    while (take.size() < kReadBatch) {
      auto t = call.next_text();
      if (!t) break;
      take.push_back(std::move(*t));
    }
    if (take.empty()) return;
    hand(std::move(take));
  }
}

// How often an open looks for the peer's answer.
inline constexpr std::int64_t kAnswerPollMs = 20;
// Paths answered at once: each holds a thread, a socket and an engine call
// for as long as it lives.
inline constexpr std::size_t kMaxAnswersPerPeer = 4;
inline constexpr std::size_t kMaxAnswers = 16;

// Remote: the peer's side of a path as its dpa carries it.
struct Remote {
  std::string ufrag, password;
  std::vector<std::string> candidates;
};
// Answering: an offer this side is answering now.
struct Answering {
  std::string peer, ufrag;
};

// Agent: the engine's connectivity-check agent as the paths use it.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual bool set_servers(std::string_view text) = 0;
  virtual bool set_controlling(bool controlling) = 0;
  // gather runs for at most ms; false when gathering failed.
  virtual bool gather(std::int64_t ms) = 0;
  virtual std::vector<std::string> candidates() const = 0;
  virtual std::string local_ufrag() const = 0;
  virtual std::string local_password() const = 0;
  virtual bool set_remote_credentials(std::string_view ufrag, std::string_view password) = 0;
  virtual bool add_remote_candidate(std::string_view line) = 0;
  // check runs checks for ms: true once a pair is selected, nothing on error.
  virtual std::optional<bool> check(std::int64_t ms) = 0;
  virtual bool connected() const = 0;
  // call makes the engine call over the selected pair; the other side must
  // prove to be expected. The caller holds the identity's lock.
  virtual lan::CallResult call(const qn::identity::Identity& identity, bool controlling,
                               const Fingerprint& expected) = 0;
};

// Environment: where agents come from, the clock of every wait, and the
// STUN servers used when a list gives none.
struct Environment {
  std::function<std::unique_ptr<Agent>()> make_agent;  // null when none can be made
  std::shared_ptr<qn::net::Clock> clock;
  std::vector<std::string> builtin_stun;
};

// engine_environment: engine agents, the engine's clock, the deployment's
// STUN servers.
Environment engine_environment();

// SendSignal sends one text to the peer and says whether it went.
using SendSignal = std::function<bool(const std::string&)>;
using PathTexts = std::function<void(const Fingerprint&, std::vector<std::string>)>;

// stun_servers: the entries whose scheme (text before the first ':', the
// whole entry without one; ASCII case ignored) is "stun" or "stuns".
std::vector<std::string> stun_servers(const std::vector<std::string>& servers);
// agent: a configured agent; nothing when making or configuring it failed.
std::unique_ptr<Agent> agent(const Environment& env, const std::vector<std::string>& servers,
                             bool controlling);
// keeps_candidate: host, srflx and prflx lines; never relay, never a line
// without a kind.
bool keeps_candidate(std::string_view line);
// offerable: the kept lines, host then srflx then prflx (stable), first 12.
std::vector<std::string> offerable(const std::vector<std::string>& lines);

struct Gathered {
  std::string ufrag, password;
  std::vector<std::string> candidates;
};
// gather: this side's credentials and offerable candidates, trimmed from
// the end (never below one) until a dpo with a 16-character id fits.
std::optional<Gathered> gather(Agent& agent);
// apply: the peer's credentials, then each of its lines that is kept.
void apply(Agent& agent, const Remote& remote);
// established: the engine call in InCall within 10 s, else nothing (a call
// that did not get there is hung up and freed).
std::shared_ptr<lan::LinkCall> established(const Environment& env, session::SharedIdentity& identity,
                                           Agent& agent, bool controlling, const Fingerprint& peer);

enum class OfferReply { New = 0, Repeat = 1, Conflict = 2 };

// Offer: an incoming dpo's fields.
struct Offer {
  std::string id;
  Remote remote;
};

class DataPaths {
 public:
  DataPaths();
  explicit DataPaths(Environment env);

  // set_environment replaces the seams; before any open or answer.
  void set_environment(Environment env);
  Environment environment() const;

  // open: the controlling side; the engine call in InCall, or nothing.
  std::shared_ptr<lan::LinkCall> open(session::SharedIdentity& identity, const Fingerprint& peer,
                                      const std::string& id, bool in_call,
                                      const std::vector<std::string>& servers,
                                      const SendSignal& send_signal);
  // answer: the answering side; returns when the path has ended (or never
  // came up). Does nothing when offer_reply would not say New or the
  // answer bounds are reached (begin_answer gives false).
  void answer(session::SharedIdentity& identity, const Fingerprint& peer, const Offer& offer,
              bool in_call, const std::vector<std::string>& servers, const SendSignal& send_signal,
              lan::LinkRoads& roads, const PathTexts& on_path_texts);

  // offer_reply: how to treat an incoming offer; an offer that would be new
  // past the answer bounds is a Conflict.
  OfferReply offer_reply(const std::string& id, const std::string& peer_hex,
                         const std::string& ufrag);
  // on_answer / on_decline hand the peer's answer or decline to the waiting
  // open of that id when it was opened to that very peer; else nothing.
  void on_answer(const std::string& id, const std::string& peer_hex, const Remote& remote);
  void on_decline(const std::string& id, const std::string& peer_hex);

  // Counts, for tests and diagnostics.
  std::size_t pending_count();
  std::size_t answering_count();
  std::size_t answering_count(const std::string& peer_hex);

 private:
  struct Pending {
    std::string peer;  // hex of the peer the offer went to
    std::uint64_t serial = 0;  // tells this open from a later one of the id
    runtime::Sender<std::optional<Remote>> sender;
  };
  // begin_answer registers the offer (step 1 of an answer); false when it
  // must not be answered now.
  bool begin_answer(const std::string& id, const std::string& peer_hex, const std::string& ufrag);
  void end_answer(const std::string& id, const std::string& peer_hex, const std::string& ufrag);
  // full_locked: whether another answer for the peer would pass a bound;
  // answering_m_ held.
  bool full_locked(const std::string& peer_hex, const std::string& id) const;
  // checks runs the connectivity checks until a pair or the deadline.
  bool checks(Agent& agent, bool in_call);

  mutable std::mutex env_m_;
  Environment env_;
  std::mutex pending_m_;
  std::map<std::string, Pending> pending_;
  std::uint64_t serial_ = 0;
  std::mutex answering_m_;
  std::map<std::string, Answering> answering_;
};

}  // namespace ostrelid::chat::data_path
