/*
 * Both sides build an agent, gather their own candidates, swap them as envelope texts through the
 * caller's send function, run connectivity checks and then start an engine call over the pair
 * found. The opening side parks a channel under the path's id in pending_ and polls it, while
 * on_answer and on_decline feed that channel from the handling of incoming signals. The answering
 * side keeps an entry in answering_ while it works, and the bounds count those entries. Guards
 * take both kinds of entry out again on each way out. Where both maps are locked at once,
 * answering_m_ is taken before pending_m_.
 */
#include "core/chat/messenger/data_paths.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/chat/envelope.h"
#include "core/rendezvous/deployment.h"
#include "engine_binding/call.h"
#include "engine_binding/ice.h"

namespace ostrelid::chat::data_path {
namespace {

namespace env = envelope;

// Leaves a scope by running the function, whatever ends the scope.
template <class F>
class Guard {
 public:
  explicit Guard(F f) : f_(std::move(f)) {}
  ~Guard() { f_(); }
  // A copy would run the function a second time; deleting it also rules out an implicit move.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  F f_;
};

// Signed, so that a deadline already passed leaves a negative remainder in open instead of
// wrapping round to a huge wait.
std::int64_t now(const Environment& env) { return static_cast<std::int64_t>(env.clock->now_ms()); }

bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so each char goes
           // through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// kind: the word after the token "typ", nothing without one.
std::optional<std::string_view> kind(std::string_view line) {
  bool after_typ = false;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // White space at the end of the line leaves an empty token, which ends the search.
    if (start == i) break;
    const std::string_view token = line.substr(start, i - start);
    if (after_typ) return token;
    // Only the token directly before counts: in "... typ host" this turns true at "typ" and the
    // next pass returns "host". A line that ends in "typ" gives nothing.
    after_typ = token == "typ";
  }
  return std::nullopt;
}

// Sort key for offerable, lower first. The 2 covers whatever is left, which after offerable's
// filter can only be prflx.
int rank(std::string_view line) {
  const auto k = kind(line);
  if (k == "host") return 0;
  if (k == "srflx") return 1;
  return 2;
}

// The engine's agent.
class EngineAgent final : public Agent {
 public:
  explicit EngineAgent(qn::ice::Ice ice) : ice_(std::move(ice)) {}

  bool set_servers(std::string_view text) override { return ice_.set_servers(text).ok(); }
  bool set_controlling(bool controlling) override {
    return ice_.set_controlling(controlling).ok();
  }
  bool gather(std::int64_t ms) override {
    // The callback does nothing because the free gather below reads the whole list from
    // candidates() once this has returned.
    return ice_.gather(std::chrono::milliseconds(ms), [](const qn::ice::Gathered&) {}).ok();
  }
  std::vector<std::string> candidates() const override { return ice_.candidates(); }
  std::string local_ufrag() const override { return ice_.local_ufrag(); }
  std::string local_password() const override { return ice_.local_password(); }
  bool set_remote_credentials(std::string_view ufrag, std::string_view password) override {
    return ice_.set_remote_credentials(ufrag, password).ok();
  }
  bool add_remote_candidate(std::string_view line) override {
    return ice_.add_remote_candidate(line).ok();
  }
  std::optional<bool> check(std::int64_t ms) override {
    auto r = ice_.check(std::chrono::milliseconds(ms));
    // An error is kept apart from false, which means that the checks ran but no pair is selected
    // yet.
    if (!r.ok()) return std::nullopt;
    return r.value();
  }
  bool connected() const override { return ice_.connected(); }
  lan::CallResult call(const qn::identity::Identity& identity, bool controlling,
                       const Fingerprint& expected) override {
    auto made = qn::call::Call::over_ice(identity, ice_, controlling, expected);
    if (!made.ok()) return qn::fail(made.error());
    return std::unique_ptr<lan::LinkCall>(
        std::make_unique<lan::EngineCall>(std::move(made).value()));
  }

 private:
  qn::ice::Ice ice_;
};

}  // namespace

Environment engine_environment() {
  Environment e;
  e.make_agent = []() -> std::unique_ptr<Agent> {
    auto ice = qn::ice::Ice::create();
    if (!ice.ok()) return nullptr;
    return std::make_unique<EngineAgent>(std::move(ice).value());
  };
  // The engine owns its clock, so the deleter does nothing and the shared_ptr is a mere handle to
  // it.
  e.clock = std::shared_ptr<qn::net::Clock>(&qn::net::engine_clock(), [](qn::net::Clock*) {});
  e.builtin_stun = rendezvous::deployment().stun_servers;
  return e;
}

std::vector<std::string> stun_servers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    // "STUN:host:1" gives "STUN" and is kept, "turn:host:1" gives "turn" and is dropped. Without a
    // colon find returns npos, and substr then takes the whole entry.
    const std::string_view scheme = std::string_view(s).substr(0, s.find(':'));
    if (!scheme.empty() && (ascii_equal(scheme, "stun") || ascii_equal(scheme, "stuns"))) {
      out.push_back(s);
    }
  }
  return out;
}

std::unique_ptr<Agent> agent(const Environment& env, const std::vector<std::string>& servers,
                             bool controlling) {
  // Calling an empty std::function would throw, so an unset factory counts as having no agent.
  if (!env.make_agent) return nullptr;
  auto a = env.make_agent();
  if (!a) return nullptr;
  auto list = stun_servers(servers);
  // Tested after the filter, so a list that holds only relay entries falls back to the built-in
  // servers just as an empty one does.
  if (list.empty()) list = env.builtin_stun;
  std::string text;
  for (const auto& s : list) {
    if (!text.empty()) text += '\n';
    text += s;
  }
  if (!a->set_servers(text) || !a->set_controlling(controlling)) return nullptr;
  return a;
}

bool keeps_candidate(std::string_view line) {
  const auto k = kind(line);
  return k == "host" || k == "srflx" || k == "prflx";
}

std::vector<std::string> offerable(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& l : lines) {
    if (keeps_candidate(l)) kept.push_back(l);
  }
  // Sorting comes before the cut, so the lines lost are those of the highest rank. With 10 host, 1
  // srflx and 3 prflx lines, 14 are sorted and the last two prflx go.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  if (kept.size() > kMaxOffered) kept.resize(kMaxOffered);
  return kept;
}

std::optional<Gathered> gather(Agent& agent) {
  if (!agent.gather(kGatherMs)) return std::nullopt;
  Gathered g{agent.local_ufrag(), agent.local_password(), offerable(agent.candidates())};
  if (g.candidates.empty()) return std::nullopt;
  // The limit applies to the encoded text, so a whole offer is encoded for each measurement. The
  // lambda holds g by reference and therefore sees each pop_back. Since offerable has sorted the
  // list, prflx lines are given up before srflx and host ones.
  const auto size = [&] {
    return env::ChatEnvelope(env::Dpo{std::string(16, '0'), g.ufrag, g.password, g.candidates})
        .encode()
        .size();
  };
  while (g.candidates.size() > 1 && size() > kMaxSignalText) g.candidates.pop_back();
  return g;
}

void apply(Agent& agent, const Remote& remote) {
  // Results are not looked at, so a line that the agent refuses does not keep the following ones
  // from being added.
  agent.set_remote_credentials(remote.ufrag, remote.password);
  for (const auto& line : remote.candidates) {
    // The peer's list need not have gone through a filter like ours, so each line is tested here
    // before the agent gets it.
    if (keeps_candidate(line)) agent.add_remote_candidate(line);
  }
}

std::shared_ptr<lan::LinkCall> established(const Environment& env, session::SharedIdentity& identity,
                                           Agent& agent, bool controlling, const Fingerprint& peer) {
  // The identity is used only inside with, because Agent::call needs its lock held. The polling
  // below stays outside, so a wait of up to 10 s does not hold up others who need the identity.
  auto made = identity.with([&](const qn::identity::Identity& id) {
    return agent.call(id, controlling, peer);
  });
  if (!made.ok()) return nullptr;
  std::shared_ptr<lan::LinkCall> call = std::move(made).value();
  call->start();
  const std::int64_t deadline = now(env) + kInCallWaitMs;
  while (now(env) < deadline) {
    const auto state = call->state();
    if (state == qn::call::CallState::InCall) return call;
    if (state == qn::call::CallState::Ended || state == qn::call::CallState::Failed) {
      return nullptr;
    }
    env.clock->sleep_ms(kInCallPollMs);
  }
  // Reached only on time-out, when the call has neither come up nor ended by itself.
  call->hangup();
  return nullptr;
}

DataPaths::DataPaths() : DataPaths(engine_environment()) {}
DataPaths::DataPaths(Environment env) : env_(std::move(env)) {}

void DataPaths::set_environment(Environment env) {
  std::lock_guard lock(env_m_);
  env_ = std::move(env);
}

Environment DataPaths::environment() const {
  // Callers get a copy, so open, answer and checks each work on their own snapshot and hold no
  // lock while they wait.
  std::lock_guard lock(env_m_);
  return env_;
}

bool DataPaths::checks(Agent& agent, bool in_call) {
  const Environment env = environment();
  const std::int64_t deadline = now(env) + (in_call ? kChecksInCallMs : kChecksMs);
  for (;;) {
    // The clock is read between steps, so a step begun just before the deadline may run past it by
    // up to kCheckStepMs. The agent's own connected state then has the last word.
    if (now(env) >= deadline) return agent.connected();
    const auto selected = agent.check(kCheckStepMs);
    if (selected && *selected) return true;
  }
}

std::shared_ptr<lan::LinkCall> DataPaths::open(session::SharedIdentity& identity,
                                               const Fingerprint& peer, const std::string& id,
                                               bool in_call,
                                               const std::vector<std::string>& servers,
                                               const SendSignal& send_signal) {
  const Environment env = environment();
  auto [sender, receiver] = runtime::channel<std::optional<Remote>>();
  std::uint64_t serial = 0;
  {
    // The entry must exist before the offer goes out, or a quick answer would find no open waiting
    // and be dropped.
    std::lock_guard lock(pending_m_);
    // Guarded by pending_m_ like the map. A second open of the same id replaces the entry, and
    // answers then go to that later one.
    serial = ++serial_;
    pending_.insert_or_assign(id, Pending{peer.hex(), serial, std::move(sender)});
  }
  // The entry leaves with this open, unless a newer open of the id took it.
  Guard leave([&] {
    std::lock_guard lock(pending_m_);
    const auto it = pending_.find(id);
    // If opens with serials 1 and 2 share an id, the first one finds 2 here on leaving and must
    // not erase it, or the second would never get its answer.
    if (it != pending_.end() && it->second.serial == serial) pending_.erase(it);
  });

  auto a = agent(env, servers, true);
  if (!a) return nullptr;
  auto local = gather(*a);
  if (!local) return nullptr;
  const std::string offer =
      env::ChatEnvelope(env::Dpo{id, local->ufrag, local->password, local->candidates}).encode();
  // An offer that did not go out can bring no answer, so there is no point in waiting up to 45 s
  // for one.
  if (!send_signal(offer)) return nullptr;

  // The first value decides; a decline is an empty one.
  const std::int64_t deadline = now(env) + (in_call ? kAnswerWaitInCallMs : kAnswerWaitMs);
  std::optional<Remote> remote;
  for (;;) {
    // There are two layers of optional: the outer is empty while nothing has come, the inner is
    // empty for a decline.
    if (auto got = receiver.try_recv()) {
      if (!*got) return nullptr;
      remote = std::move(*got);
      break;
    }
    const std::int64_t left = deadline - now(env);
    if (left <= 0) return nullptr;
    // The last sleep is cut to what is left, 5 ms instead of 20 with 5 ms to go. The channel is
    // then tried once more before the deadline is tested, so an answer that came during that sleep
    // still counts.
    env.clock->sleep_ms(std::min(left, kAnswerPollMs));
  }
  apply(*a, *remote);
  if (!checks(*a, in_call)) return nullptr;
  return established(env, identity, *a, true, peer);
}

bool DataPaths::full_locked(const std::string& peer_hex, const std::string& id) const {
  std::size_t all = 0, of_peer = 0;
  for (const auto& [other, entry] : answering_) {
    if (other == id) continue;  // an entry of this id is replaced, not added to
    ++all;
    if (entry.peer == peer_hex) ++of_peer;
  }
  // A peer with three answers under other ids gets a fourth, one with four does not. As the entry
  // of this id is left out, a renewed offer still fits when the bound is exactly reached.
  return all >= kMaxAnswers || of_peer >= kMaxAnswersPerPeer;
}

// The reply is a snapshot, since the locks are released before the caller acts on it. That is why
// begin_answer makes the same tests again with both locks held.
OfferReply DataPaths::offer_reply(const std::string& id, const std::string& peer_hex,
                                  const std::string& ufrag) {
  {
    std::lock_guard lock(pending_m_);
    if (pending_.count(id) != 0) return OfferReply::Conflict;
  }
  std::lock_guard lock(answering_m_);
  const auto it = answering_.find(id);
  if (it != answering_.end()) {
    if (it->second.peer != peer_hex) return OfferReply::Conflict;
    // The ufrag tells offers under one id apart: the same one is the offer coming again, another
    // one is a fresh offer that may replace the entry.
    if (it->second.ufrag == ufrag) return OfferReply::Repeat;
  }
  return full_locked(peer_hex, id) ? OfferReply::Conflict : OfferReply::New;
}

bool DataPaths::begin_answer(const std::string& id, const std::string& peer_hex,
                             const std::string& ufrag) {
  std::lock_guard lock(answering_m_);
  {
    std::lock_guard inner(pending_m_);  // answering, then pending
    if (pending_.count(id) != 0) return false;
  }
  const auto it = answering_.find(id);
  if (it != answering_.end() && (it->second.peer != peer_hex || it->second.ufrag == ufrag)) {
    return false;
  }
  if (full_locked(peer_hex, id)) return false;
  // Replaces the entry when the same peer renews its offer, so the number of entries does not
  // grow.
  answering_.insert_or_assign(id, Answering{peer_hex, ufrag});
  return true;
}

void DataPaths::end_answer(const std::string& id, const std::string& peer_hex,
                           const std::string& ufrag) {
  std::lock_guard lock(answering_m_);
  const auto it = answering_.find(id);
  // An answer whose entry was replaced by a renewed offer finds another ufrag here and leaves the
  // newer entry in place.
  if (it != answering_.end() && it->second.peer == peer_hex && it->second.ufrag == ufrag) {
    answering_.erase(it);
  }
}

void DataPaths::answer(session::SharedIdentity& identity, const Fingerprint& peer,
                       const Offer& offer, bool in_call, const std::vector<std::string>& servers,
                       const SendSignal& send_signal, lan::LinkRoads& roads,
                       const PathTexts& on_path_texts) {
  const Environment env = environment();
  const std::string peer_hex = peer.hex();
  // Must return before the guard exists: for a repeated offer, end_answer would match peer and
  // ufrag and erase the entry of the answer still running.
  if (!begin_answer(offer.id, peer_hex, offer.remote.ufrag)) return;
  Guard leave([&] { end_answer(offer.id, peer_hex, offer.remote.ufrag); });
  // Used only until our dpa is sent, to spare the peer's open the wait to its deadline. Once that
  // open has taken an answer it no longer reads its channel, so later failures just return.
  const auto decline = [&] { send_signal(env::ChatEnvelope(env::Dpx{offer.id}).encode()); };

  auto a = agent(env, servers, false);
  if (!a) return decline();
  // Gathering starts the agent afresh and forgets remote candidates added
  // before it (not the credentials), so the offer's lines go in after it.
  a->set_remote_credentials(offer.remote.ufrag, offer.remote.password);
  auto local = gather(*a);
  if (!local) return decline();
  // Sets the same credentials again and adds the candidate lines, now that gathering is over.
  apply(*a, offer.remote);
  const std::string reply =
      env::ChatEnvelope(env::Dpa{offer.id, local->ufrag, local->password, local->candidates})
          .encode();
  if (!send_signal(reply)) return;
  if (!checks(*a, in_call)) return;
  auto call = established(env, identity, *a, false, peer);
  if (!call) return;

  roads.set_link(peer_hex, call);
  for (;;) {
    // Read before the texts are drained. The other way round, a text arriving after the drain but
    // before the end would be left on the call when the loop breaks.
    const auto state = call->state();
    // Texts that came before the end are handed on before the link goes.
    hand_on_texts(*call, [&](std::vector<std::string> texts) {
      if (on_path_texts) on_path_texts(peer, std::move(texts));
    });
    if (state == qn::call::CallState::Ended || state == qn::call::CallState::Failed) break;
    env.clock->sleep_ms(kReadPollMs);
  }
  roads.clear_link(peer_hex, call);
  call->hangup();
}

void DataPaths::on_answer(const std::string& id, const std::string& peer_hex,
                          const Remote& remote) {
  std::lock_guard lock(pending_m_);
  const auto it = pending_.find(id);
  // Further values for the same open are never read, because it stops at the first.
  if (it != pending_.end() && it->second.peer == peer_hex) it->second.sender.send(remote);
}

void DataPaths::on_decline(const std::string& id, const std::string& peer_hex) {
  std::lock_guard lock(pending_m_);
  const auto it = pending_.find(id);
  // This sends an empty Remote as a value, which open can tell from a channel that holds nothing
  // yet.
  if (it != pending_.end() && it->second.peer == peer_hex) it->second.sender.send(std::nullopt);
}

std::size_t DataPaths::pending_count() {
  std::lock_guard lock(pending_m_);
  return pending_.size();
}

std::size_t DataPaths::answering_count() {
  std::lock_guard lock(answering_m_);
  return answering_.size();
}

std::size_t DataPaths::answering_count(const std::string& peer_hex) {
  std::lock_guard lock(answering_m_);
  // Uses the same peer test as full_locked, but leaves no id out.
  return static_cast<std::size_t>(std::count_if(
      answering_.begin(), answering_.end(), [&](const auto& e) { return e.second.peer == peer_hex; }));
}

}  // namespace ostrelid::chat::data_path
