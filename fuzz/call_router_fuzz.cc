// The call router fed signalling texts decoded from the input, sent by a
// few peers, mixed with claims, releases and reads: it must never crash,
// hold at most 64 peers with at most 64 messages each, and hand every
// claim only messages that fit it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/calls/router.h"
#include "engine_binding/identity.h"

namespace {

using ostrelid::calls::CallRouter;
using ostrelid::calls::Claimed;

// Peers: a few fixed ones, and many more for the bound on held peers.
const std::string& peer(std::uint8_t n) {
  static const std::vector<std::string> peers = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      std::array<std::uint8_t, 32> bytes{};
      bytes[0] = static_cast<std::uint8_t>(i);
      bytes[1] = 0x77;
      out.push_back(qn::identity::Fingerprint(bytes).uri());
    }
    return out;
  }();
  return peers[n];
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string_view chunk() {
    const std::size_t len = std::min<std::size_t>(n, byte() * 4u);
    std::string_view s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

const char* const kIds[] = {"0123456789abcdef", "fedcba9876543210", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CallRouter router;
  struct Live {
    std::optional<Claimed> claimed;
    std::optional<std::string> call;
  };
  std::map<std::uint8_t, Live> claims;  // by peer number
  Reader in{data, size};
  std::int64_t now = 1000000;
  while (in.n) {
    const std::uint8_t op = in.byte();
    const std::uint8_t who = in.byte() % 80;
    now += in.byte() * 1000;
    switch (op % 4) {
      case 0: {
        auto m = ostrelid::signal::SignalMessage::decode(in.chunk());
        if (!m) break;
        if (op & 0x80) m->from = peer(who);
        const std::string from = m->from;
        router.route(std::move(*m), "s", in.byte() * 500, now);
        if (router.held_for(from) > CallRouter::kMaxHeldPerPeer) std::abort();
        break;
      }
      case 1: {
        std::optional<std::string> call;
        if (op & 0x10) call = kIds[who % 3];
        Live& live = claims[who];
        live.claimed.reset();
        if (auto c = router.claim(peer(who), call, now)) live.claimed.emplace(std::move(*c));
        live.call = call && !call->empty() ? call : std::nullopt;
        break;
      }
      case 2:
        claims.erase(who);
        break;
      case 3:
        for (auto& [n, live] : claims) {
          while (auto m = live.claimed->inbox.try_recv()) {
            if (!ostrelid::calls::fits(live.call, m->call)) std::abort();
            if (live.call && m->call != live.call) std::abort();
          }
        }
        break;
    }
    if (router.held_peers() > CallRouter::kMaxHeldPeers) std::abort();
  }
  return 0;
}
