// How each peer is reached right now: the live call's engine session, a
// direct link (a local-network link or a direct data path), or else the
// rendezvous server. Whoever sends to a peer asks here first; whoever opens
// or loses a call or link tells it. Peers are named by their fingerprint's
// lower-case hex; engine calls are told apart by identity, not contents.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine_binding/call.h"

namespace ostrelid::roads {

using SharedCall = std::shared_ptr<qn::call::Call>;

struct Road {
  struct Call {
    SharedCall call;  // the live call with this peer
  };
  struct Link {
    SharedCall call;  // the direct link to this peer
  };
  struct Server {};

  std::variant<Call, Link, Server> value;

  bool is_server() const { return std::holds_alternative<Server>(value); }
  // call: the engine call to use, none for the server.
  SharedCall call() const;
};

class Roads {
 public:
  // Opener: asks for a new direct link to a peer; nothing when there is none.
  using Opener = std::function<SharedCall(const std::string& peer)>;

  static std::shared_ptr<Roads> make();

  // set_call registers the connected call, replacing an earlier one;
  // clear_call forgets it only when it is this very call.
  void set_call(const std::string& peer, SharedCall call);
  void clear_call(const SharedCall& call);
  // in_call: a call is registered and its engine state is InCall.
  bool in_call() const;
  // sessions: the registered call, whatever its state (zero or one entry).
  std::vector<std::pair<std::string, SharedCall>> sessions() const;

  void set_link(const std::string& peer, SharedCall call);
  void clear_link(const std::string& peer, const SharedCall& call);

  // to: the live call with the peer, else its connected link, else the
  // server. A link in another state is passed over and stays registered.
  Road to(const std::string& peer) const;
  // to_or_open: as to, but asks the opener (with no lock held) before
  // answering the server; the opener registers what it opens.
  Road to_or_open(const std::string& peer) const;
  void set_opener(Opener opener);

  // note_sent records the wall time in ms since 1970 (0 before) as the
  // peer's last send; last_sent gives it back.
  void note_sent(const std::string& peer);
  std::optional<std::int64_t> last_sent(const std::string& peer) const;

 private:
  Roads() = default;

  mutable std::mutex active_m_;
  std::optional<std::pair<std::string, SharedCall>> active_;
  mutable std::mutex links_m_;
  std::map<std::string, SharedCall> links_;
  mutable std::mutex sent_m_;
  std::map<std::string, std::int64_t> sent_at_;
  mutable std::mutex opener_m_;
  std::shared_ptr<const Opener> opener_;
};

}  // namespace ostrelid::roads
