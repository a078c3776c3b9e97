// What we announce about ourselves over DNS-SD on the local network, and how
// a found announcement is read back and merged into the beacon's peer list.
// Pure functions: no state, no threads, no sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_binding/discovery.h"
#include "engine_binding/identity.h"

namespace ostrelid::lan {

// code_of: the fingerprint's link without "qn://", letters and digits only,
// upper case: 52 characters of the Crockford alphabet.
std::string code_of(const qn::identity::Fingerprint& fingerprint);

}  // namespace ostrelid::lan

namespace ostrelid::lan_txt {

inline constexpr std::string_view kServiceType = "_qorelqorel._udp.local.";
inline constexpr std::string_view kInstancePrefix = "Ostrelid-";
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 52;

// instance_name: "Ostrelid-" and the code's first 8 characters (all of a
// shorter code).
std::string instance_name(std::string_view code);

// host_name: the instance name under ".local.".
std::string host_name(std::string_view code);

// txt: the four properties in announcement order: v, fp, dp, cp.
std::vector<std::pair<std::string, std::string>> txt(std::string_view code, std::uint16_t data_port,
                                                     std::uint16_t call_port);

// Lookup: one TXT property's value by key; nothing when the key is absent.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

struct Found {
  qn::identity::Fingerprint fingerprint;
  std::uint16_t data_port = 0;
  std::uint16_t call_port = 0;  // 0 when not announced or unreadable

  bool operator==(const Found&) const = default;
};

// read: the peer the properties describe, or nothing when any rule fails
// (among them: the announcement is our own).
std::optional<Found> read(const Lookup& lookup, const qn::identity::Fingerprint& own);

// merge: the beacon's peers, unchanged and in order, then each DNS-SD peer
// not yet listed; a listed peer only takes ports it has as 0.
std::vector<qn::discovery::Peer> merge(const std::vector<qn::discovery::Peer>& beacon,
                                       const std::vector<qn::discovery::Peer>& dns_sd);

}  // namespace ostrelid::lan_txt
