// The calls service's transition table: which phase of the view may follow
// which. The concurrency test and the service's fuzz target check every
// change of view the sink sees against it.
#pragma once

#include <map>
#include <set>
#include <string_view>

namespace ostrelid::calls::testing {

inline bool legal(std::string_view from, std::string_view to) {
  static const std::map<std::string_view, std::set<std::string_view>> table = {
      {"idle", {"calling", "waiting", "ringing"}},
      {"ended", {"calling", "waiting", "ringing"}},
      {"calling", {"calling", "connecting", "active", "ended"}},
      {"waiting", {"idle", "active"}},
      {"ringing", {"connecting", "idle"}},
      // Back to our own attempt when the answer to a crossing offer fails,
      // or its call never proves the peer.
      {"connecting", {"active", "ended", "calling", "reconnecting"}},
      {"active", {"active", "ended", "reconnecting", "connecting", "calling"}},
      {"reconnecting", {"reconnecting", "connecting", "active", "ended"}},
  };
  const auto it = table.find(from);
  return it != table.end() && it->second.contains(to);
}

}  // namespace ostrelid::calls::testing
