// The signed server list on arbitrary bytes. The first byte picks what the
// rest is: 0, an envelope checked against the deployment's key (random
// bytes never carry a valid RSA signature, so this mode tests the envelope
// and base64 reading up to the signature check); otherwise a manifest read
// as if its signature had been checked, so the reader behind the check is
// reached. Neither may crash, and every list kept must hold what the reader
// promises: a version above 0, at least one entry, https addresses without
// a trailing "/", pins of 64 lower-case hex digits; laid over the floor and
// ordered, it keeps every entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/fleet/fleet.h"
#include "core/rendezvous/deployment.h"

namespace {

namespace fleet = ostrelid::fleet;

void check(const fleet::Manifest& m) {
  if (m.version <= 0 || m.rendezvous.empty()) std::abort();
  for (const fleet::Endpoint& e : m.rendezvous) {
    if (!ostrelid::rendezvous::https_base(e.url) || e.url.back() == '/') std::abort();
    if (e.certSha256) {
      if (e.certSha256->size() != 64) std::abort();
      for (char c : *e.certSha256) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
      }
    }
  }
  const auto floor = fleet::floor();
  const auto over = fleet::endpoints_over(&m, floor);
  if (over.size() < m.rendezvous.size() || over.empty()) std::abort();
  if (fleet::order(over, {m.rendezvous.front().url}).size() != over.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto list = data[0] == 0
                        ? fleet::verify(text, ostrelid::rendezvous::builtin_deployment().fleet_key)
                        : fleet::parse(text);
  if (list) check(*list);
  return 0;
}
