// The values that a deployment of the rendezvous service fixes and this
// program must share with it: the labels of the two signed request texts,
// the key that checks every signed server list, and the built-in servers
// with their certificate pins. They live here alone.
//
// A self-hosted deployment (and a test) replaces any of them with a JSON
// file named by the environment variable OSTRELID_DEPLOYMENT:
//   {"registerLabel": "...23 bytes...", "mailboxLabel": "...22 bytes...",
//    "fleetKey": "<base64 SubjectPublicKeyInfo>",
//    "servers": [{"url": "https://...", "certSha256": "<64 hex>", "region": "..."}],
//    "stunServers": ["stun:host:port", ...]}
// Members left out keep the built-in value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace ostrelid::rendezvous {

inline constexpr std::size_t kRegisterLabelSize = 23;
inline constexpr std::size_t kMailboxLabelSize = 22;

struct SignedLabels {
  std::string register_label;  // kRegisterLabelSize ASCII bytes
  std::string mailbox_label;   // kMailboxLabelSize ASCII bytes
  bool operator==(const SignedLabels&) const = default;
};

struct BuiltinServer {
  std::string url;
  std::optional<std::string> pin;  // 64 lower-case hex digits
  std::string region;
  bool operator==(const BuiltinServer&) const = default;
};

struct Deployment {
  SignedLabels labels;
  std::string fleet_key;  // standard base64 of a DER SubjectPublicKeyInfo
  std::vector<BuiltinServer> servers;
  // The STUN servers of direct data paths ("stun:" or "stuns:" URIs).
  std::vector<std::string> stun_servers;
};

inline constexpr std::string_view kDeploymentVariable = "OSTRELID_DEPLOYMENT";

// The maker's address for abuse reports: a constant of the build, which a
// deployment file does not change.
inline constexpr std::string_view kAbuseAddress = "abuse@ostrelid.example";

// https_base: true for "https://" followed by a host (at least one
// character before any "/", "?" or "#"). Only such addresses are ever
// contacted: the certificate pin is checked on the TLS handshake, and a
// clear-text request would have none.
bool https_base(std::string_view url);
inline constexpr std::string_view kNotHttps = "the server address is not an https address";

// builtin_deployment: the values this program ships with.
const Deployment& builtin_deployment();

// overlay reads a deployment file's text over `base`; an error names the
// first member that is not usable, and nothing is taken from such a file.
qn::Result<Deployment, std::string> overlay(const Deployment& base, std::string_view json);

// deployment: the built-in values, overlaid once per process by the file
// that OSTRELID_DEPLOYMENT names. A file that cannot be read or used is
// reported on standard error and the built-in values stay.
const Deployment& deployment();

}  // namespace ostrelid::rendezvous
