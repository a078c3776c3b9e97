/*
 * Finds the local IPv4 address by having the kernel route a UDP socket and reading back the source
 * address it chose, and judges from two durations whether a timer came late.
 */
#include "core/roads/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrelid::network {
namespace {

// An address of TEST-NET-1 (RFC 5737) and the discard port: routed like any
// address on the internet, and never the destination of a packet here.
constexpr const char* kProbeAddress = "192.0.2.1";
constexpr std::uint16_t kProbePort = 9;

class Socket {
 public:
  // On failure this holds -1, which default_route checks and the destructor skips.
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> default_route() {
  Socket s;
  if (s.fd() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The wildcard address and port 0 leave both choices to the kernel; the connect below settles
  // the address.
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, kProbeAddress, &probe.sin_addr);
  // Connecting a datagram socket makes the kernel look up a route, and fails when there is none.
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

bool slept(std::chrono::nanoseconds expected, std::chrono::nanoseconds elapsed) {
  // Strictly more: for 2 s expected, 32 s is not a sleep, but 32 s and 1 ns is.
  return elapsed > expected + std::chrono::seconds(30);
}

}  // namespace ostrelid::network
