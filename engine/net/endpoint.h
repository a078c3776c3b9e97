// Socket addresses as the system's socket calls take them, and the compact
// comparable form that candidates and STUN attributes carry.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qn::net {

struct Endpoint;

// One address in compact form. family is 4 or 6 (0 unset), port is in host
// order, addr in network order (only the first 4 bytes for family 4).
struct AddressBytes {
  std::uint8_t family = 0;
  std::uint16_t port = 0;
  std::uint8_t addr[16] = {};

  bool operator==(const AddressBytes& other) const;
  // to_string gives the endpoint text, or "<unset>" when there is none.
  std::string to_string() const;
};

// One socket address. Every writer clears the whole storage first, so the
// bytes past len are always zero. len 0 (or above 128) means unset.
struct Endpoint {
  sockaddr_storage storage = {};
  std::uint32_t len = 0;

  bool is_set() const { return len > 0 && len <= sizeof storage; }
  int family() const { return is_set() ? storage.ss_family : AF_UNSPEC; }
  void clear();

  // resolve takes the first usable address of host in the resolver's order,
  // retrying without AI_ADDRCONFIG when the first lookup fails.
  static bool resolve(const std::string& host, std::uint16_t port, Endpoint& out,
                      std::string& error);
  // resolve_all lists every distinct usable address of host.
  static bool resolve_all(const std::string& host, std::uint16_t port, std::vector<Endpoint>& out,
                          std::string& error);
  // from_literal reads a numeric address; it never asks a name service.
  static bool from_literal(const std::string& text, std::uint16_t port, Endpoint& out);
  // from_address fails for a family other than 4 or 6, leaving out cleared.
  static bool from_address(const AddressBytes& address, Endpoint& out);

  // to_string: "a.b.c.d:port", "[v6]:port", "<unset>" or "<unprintable>".
  std::string to_string() const;
  // to_address gives IPv4-mapped IPv6 addresses as family 4.
  bool to_address(AddressBytes& out) const;
  // same_as compares family, port and address; an IPv4 endpoint never
  // matches the IPv4-mapped IPv6 form of the same address.
  bool same_as(const Endpoint& other) const;
};

// local_address_toward learns which local address the system would use to
// reach destination, without sending anything.
bool local_address_toward(const Endpoint& destination, Endpoint& out);

}  // namespace qn::net
