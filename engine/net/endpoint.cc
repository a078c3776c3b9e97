/*
 * Turns host names, numeric text and compact addresses into socket addresses and back. Name and
 * literal lookups share one path: lookup asks the system, usable filters the entries, and
 * copy_entry copies one into an Endpoint before the list is freed. Ports are in network order
 * inside the storage and in host order in AddressBytes, so from_address and to_address are where
 * they are swapped. Failure is a false return with the output cleared or empty, and the two
 * resolve calls add an error text.
 */
#include "engine/net/endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qn::net {
namespace {

constexpr std::uint32_t kV4Len = sizeof(sockaddr_in);   // 16
constexpr std::uint32_t kV6Len = sizeof(sockaddr_in6);  // 28
// The IPv4-mapped form of IPv6: ten zero bytes and two of 0xFF, followed by the four IPv4 bytes.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Owns the list from getaddrinfo and frees it on every return path, so entries must be copied out
// before it leaves scope. Copying this struct would free the list twice; pass it by reference.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

bool lookup(const char* host, const char* service, int flags, AddrInfoList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type matters: without it the system may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  if (getaddrinfo(host, service, &hints, &list.head) != 0) {
    // Leaves the destructor nothing to free after a failure, and lets resolve use the same list
    // for its second try.
    list.head = nullptr;
    return false;
  }
  return list.head != nullptr;
}

// The upper limit on the length keeps the memcpy in copy_entry inside the storage.
bool usable(const addrinfo* ai) {
  return (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addr != nullptr &&
         ai->ai_addrlen >= 1 && ai->ai_addrlen <= sizeof(sockaddr_storage);
}

void copy_entry(const addrinfo* ai, Endpoint& out) {
  out.clear();
  std::memcpy(&out.storage, ai->ai_addr, ai->ai_addrlen);
  out.len = static_cast<std::uint32_t>(ai->ai_addrlen);
}

std::string port_text(std::uint16_t port) {
  // The largest port, 65535, needs five digits and the terminating NUL, so 8 bytes are enough.
  char text[8];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(port));
  return text;
}

std::string cannot_resolve(const std::string& host, std::uint16_t port) {
  return "cannot resolve '" + host + ":" + port_text(port) + "'";
}

// This and as_v6 only reinterpret the storage. Check the family and len before reading fields
// through them.
const sockaddr_in* as_v4(const Endpoint& e) {
  return reinterpret_cast<const sockaddr_in*>(&e.storage);
}
const sockaddr_in6* as_v6(const Endpoint& e) {
  return reinterpret_cast<const sockaddr_in6*>(&e.storage);
}

}  // namespace

void Endpoint::clear() {
  std::memset(&storage, 0, sizeof storage);
  len = 0;
}

bool Endpoint::resolve(const std::string& host, std::uint16_t port, Endpoint& out,
                       std::string& error) {
  out.clear();
  const std::string service = port_text(port);
  AddrInfoList list;
  // AI_ADDRCONFIG leaves out families for which the machine has no configured address, which can
  // leave nothing on a host with only loopback. The second lookup runs only if the first failed,
  // so no list is overwritten and leaked.
  if (!lookup(host.c_str(), service.c_str(), AI_ADDRCONFIG, list) &&
      !lookup(host.c_str(), service.c_str(), 0, list)) {
    error = cannot_resolve(host, port);
    return false;
  }
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (usable(ai)) {
      copy_entry(ai, out);
      return true;
    }
  }
  error = "no usable address for '" + host + "'";
  return false;
}

bool Endpoint::resolve_all(const std::string& host, std::uint16_t port, std::vector<Endpoint>& out,
                           std::string& error) {
  out.clear();
  AddrInfoList list;
  // No AI_ADDRCONFIG here, so the result may include a family this machine cannot currently reach.
  if (!lookup(host.c_str(), port_text(port).c_str(), 0, list)) {
    error = cannot_resolve(host, port);
    return false;
  }
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (!usable(ai)) continue;
    Endpoint e;
    copy_entry(ai, e);
    bool seen = false;
    // The first copy of an address is kept and later ones are dropped, so the resolver's order
    // survives.
    for (const Endpoint& known : out) seen = seen || known.same_as(e);
    if (!seen) out.push_back(e);
  }
  if (out.empty()) {
    error = "no usable address for '" + host + "'";
    return false;
  }
  return true;
}

bool Endpoint::from_literal(const std::string& text, std::uint16_t port, Endpoint& out) {
  out.clear();
  if (text.empty()) return false;
  AddrInfoList list;
  if (!lookup(text.c_str(), port_text(port).c_str(), AI_NUMERICHOST | AI_NUMERICSERV, list)) {
    return false;
  }
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (usable(ai)) {
      copy_entry(ai, out);
      return true;
    }
  }
  return false;
}

bool Endpoint::from_address(const AddressBytes& address, Endpoint& out) {
  out.clear();
  if (address.family == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    // Only the port is swapped, since addr is already in network order: 443 is stored as the bytes
    // 0x01 0xBB.
    sin->sin_port = htons(address.port);
    std::memcpy(&sin->sin_addr, address.addr, 4);
    out.len = kV4Len;
    return true;
  }
  if (address.family == 6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(address.port);
    std::memcpy(&sin6->sin6_addr, address.addr, 16);
    out.len = kV6Len;
    return true;
  }
  return false;
}

std::string Endpoint::to_string() const {
  if (!is_set()) return "<unset>";
  char host[1025];
  char service[32];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), len, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "<unprintable>";
  }
  std::string out;
  if (storage.ss_family == AF_INET6) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(service);
}

bool Endpoint::to_address(AddressBytes& out) const {
  out = AddressBytes{};
  if (!is_set()) return false;
  if (storage.ss_family == AF_INET && len >= kV4Len) {
    out.family = 4;
    out.port = ntohs(as_v4(*this)->sin_port);
    std::memcpy(out.addr, &as_v4(*this)->sin_addr, 4);
    return true;
  }
  if (storage.ss_family == AF_INET6 && len >= kV6Len) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&as_v6(*this)->sin6_addr);
    out.port = ntohs(as_v6(*this)->sin6_port);
    // The IPv4 address sits in bytes 12 to 15. Reducing it to family 4 makes a peer seen through a
    // dual-stack IPv6 socket equal, as AddressBytes, to the same peer seen over IPv4.
    if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
      out.family = 4;
      std::memcpy(out.addr, bytes + 12, 4);
    } else {
      out.family = 6;
      std::memcpy(out.addr, bytes, 16);
    }
    return true;
  }
  return false;
}

bool Endpoint::same_as(const Endpoint& other) const {
  // Two unset endpoints do not match, unlike two default AddressBytes, which compare equal.
  if (!is_set() || !other.is_set() || storage.ss_family != other.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    if (len < kV4Len || other.len < kV4Len) return false;
    return as_v4(*this)->sin_port == as_v4(other)->sin_port &&
           std::memcmp(&as_v4(*this)->sin_addr, &as_v4(other)->sin_addr, 4) == 0;
  }
  if (storage.ss_family == AF_INET6) {
    if (len < kV6Len || other.len < kV6Len) return false;
    // Ports are compared as stored, both in network order. The scope id and flow label take no
    // part.
    return as_v6(*this)->sin6_port == as_v6(other)->sin6_port &&
           std::memcmp(&as_v6(*this)->sin6_addr, &as_v6(other)->sin6_addr, 16) == 0;
  }
  return false;
}

bool AddressBytes::operator==(const AddressBytes& other) const {
  if (family != other.family || port != other.port) return false;
  // For family 4 only the first four bytes count, so whatever the other twelve hold cannot make
  // equal addresses differ.
  return std::memcmp(addr, other.addr, family == 6 ? 16 : 4) == 0;
}

std::string AddressBytes::to_string() const {
  Endpoint e;
  if (!Endpoint::from_address(*this, e)) return "<unset>";
  return e.to_string();
}

bool local_address_toward(const Endpoint& destination, Endpoint& out) {
  out.clear();
  if (!destination.is_set()) return false;
  int fd = ::socket(destination.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket sends no packet; it makes the system choose a route and with it a
  // source address, which getsockname then reads. The port in out belongs to this short-lived
  // socket and means nothing once it is closed.
  bool ok =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&destination.storage), destination.len) == 0;
  if (ok) {
    // Holds the capacity going in and the real address length coming out; a larger value would
    // mean a truncated address.
    socklen_t len = sizeof out.storage;
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &len) == 0 && len >= 1 &&
         len <= sizeof out.storage;
    out.len = ok ? len : 0;
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace qn::net
