// The signed server list: the envelope that carries a manifest of
// rendezvous servers with an RSA signature over it, its verification and
// reading, the built-in floor of servers that is always usable, the signed
// list laid over the floor, and the order in which servers are tried.
// Pure functions: no state, no files, never blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrelid::fleet {

// One rendezvous server of the signed list or the floor.
struct Endpoint {
  std::string url;     // "https://..." without a trailing "/"
  std::string region;  // a free label, carried and never read
  // 64 lower-case hex digits: the SHA-256 of the server's certificate; none
  // means the system's trusted roots decide.
  std::optional<std::string> certSha256;
  std::int64_t priority = 100;    // lower first
  std::int64_t bandwidthMbps = 0;  // published, not used in the choice

  bool operator==(const Endpoint&) const = default;
};

// A verified list: never empty, version above 0; entries in manifest order,
// the same URL twice not merged.
struct Manifest {
  std::vector<Endpoint> rendezvous;
  std::int64_t version = 0;

  bool operator==(const Manifest&) const = default;
};

using UrlSet = std::unordered_set<std::string>;

// verify checks the envelope text against the key (base64 DER
// SubjectPublicKeyInfo) and reads its manifest; nothing when any rule fails.
std::optional<Manifest> verify(std::string_view envelope, std::string_view key);
// parse reads a manifest text that is already verified.
std::optional<Manifest> parse(std::string_view manifest);
// floor: the built-in servers, priorities 1, 2, 3 in their fixed order.
std::vector<Endpoint> floor();
// endpoints_over: the signed entries in their order, then every floor entry
// whose URL no signed entry has.
std::vector<Endpoint> endpoints_over(const Manifest* signed_list,
                                     const std::vector<Endpoint>& floor);
// order: a stable sort of a copy: recently failed last, then priority, then
// URL bytes.
std::vector<Endpoint> order(std::vector<Endpoint> list, const UrlSet& recently_failed);

}  // namespace ostrelid::fleet
