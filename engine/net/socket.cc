/*
 * Implements UDP and TCP sockets on POSIX calls, with receives, TCP connects and stalled TCP sends
 * bounded by deadlines. A time-out is turned once into an absolute time by deadline_after, and
 * wait_for polls against it, so signals and repeated waits do not add to the total. The reads and
 * TCP writes that follow a poll are themselves non-blocking, because readiness is only a hint.
 * Each object owns one descriptor, with -1 meaning none, and opening, connecting or adopting
 * another first closes the old one.
 */
#include "engine/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/net/clock.h"

namespace qn::net {
namespace {

constexpr std::uint32_t kV4Len = sizeof(sockaddr_in);
constexpr std::uint32_t kV6Len = sizeof(sockaddr_in6);
// Once a reply has started, a slow trickle gets at least this long to finish.
constexpr std::uint64_t kTrickleGraceMs = 2000;

std::uint64_t deadline_after(std::int32_t timeout_ms) {
  return now_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
}

// The comparison comes first because the subtraction is unsigned and would wrap once the deadline
// has passed. Deadlines are made from 32-bit time-outs, so the difference fits an int.
int remaining_ms(std::uint64_t deadline) {
  std::uint64_t now = now_ms();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// wait_for polls fd for events until the deadline: 1 ready, 0 the deadline
// passed, -1 the wait failed (errno kept). Signals do not end the wait.
int wait_for(int fd, short events, std::uint64_t deadline) {
  for (;;) {
    // With the deadline already past, poll still runs once with a wait of 0, so a time-out of 0
    // works as a plain check for readiness. A result of 1 also covers an error or hang-up on fd,
    // which the caller's next call on the socket brings out.
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && now_ms() >= deadline) return 0;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second close do nothing; the number may by then belong to another open
  // file.
  fd = -1;
}

int local_family(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // AF_UNSPEC matches neither family in to_socket_family, so send_to fails when the socket cannot
  // be queried.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return AF_UNSPEC;
  return local.ss_family;
}

bool is_mapped(const sockaddr_in6& sin6) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(&sin6.sin6_addr, prefix, 12) == 0;
}

// to_socket_family rewrites destination into the form a socket of family
// can send to; false when it has none.
bool to_socket_family(const Endpoint& destination, int family, sockaddr_storage& out,
                      socklen_t& out_len) {
  // The zeroing also supplies the first ten bytes of an IPv4-mapped address. Bytes 10 and 11 are
  // then set to 0xFF and the four IPv4 bytes go to 12 through 15.
  out = {};
  int dest_family = destination.storage.ss_family;
  if (dest_family == AF_INET && destination.len >= kV4Len) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(destination.storage);
    if (family == AF_INET) {
      std::memcpy(&out, &sin, kV4Len);
      out_len = kV4Len;
      return true;
    }
    if (family != AF_INET6) return false;
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
    sin6.sin6_family = AF_INET6;
    // Both ports are in network order, so the value is copied without a swap.
    sin6.sin6_port = sin.sin_port;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&sin6.sin6_addr);
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes + 12, &sin.sin_addr, 4);
    out_len = kV6Len;
    return true;
  }
  if (dest_family == AF_INET6 && destination.len >= kV6Len) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(destination.storage);
    if (family == AF_INET6) {
      std::memcpy(&out, &sin6, kV6Len);
      out_len = kV6Len;
      return true;
    }
    // An IPv4 socket can reach an IPv6 destination only if the address is a mapped one, whose last
    // four bytes are the IPv4 address.
    if (family != AF_INET || !is_mapped(sin6)) return false;
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = sin6.sin6_port;
    std::memcpy(&sin.sin_addr, reinterpret_cast<const std::uint8_t*>(&sin6.sin6_addr) + 12, 4);
    out_len = kV4Len;
    return true;
  }
  return false;
}

// These errors say that nothing could be read now, or that an earlier datagram met an unreachable
// peer; the socket itself still works, so recv_from goes on waiting.
bool transient_receive_error(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENETDOWN || e == ENETUNREACH ||
         e == ECONNREFUSED || e == EHOSTDOWN || e == EHOSTUNREACH;
}

// open_dual_stack: an IPv6 socket that also carries IPv4, bound to port.
int open_dual_stack(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  // IPV6_V6ONLY has to be cleared before bind, while it can still be changed. If either call fails
  // the descriptor is closed here, and the caller sees just -1 and tries IPv4.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::atomic<bool> g_network_started{false};
std::mutex g_network_mutex;

}  // namespace

// Reads errno, so it must be called before anything that may change it, close included.
std::string err_str(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(errno) + ")";
}

bool startup(std::string& error) { return true; }

void shutdown() {}

bool ensure_network() {
  // The acquire load pairs with the release store below and spares later calls the lock. The flag
  // is tested again under the mutex, since another thread may have finished the start in between;
  // there the mutex gives the ordering and relaxed loads are enough.
  if (g_network_started.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g_network_mutex);
  if (!g_network_started.load(std::memory_order_relaxed)) {
    std::string ignored;
    if (startup(ignored)) g_network_started.store(true, std::memory_order_release);
  }
  return g_network_started.load(std::memory_order_relaxed);
}

// --- UdpSocket ---

bool UdpSocket::open(std::uint16_t port, std::string& error) {
  close();
  fd = open_dual_stack(port);
  if (fd >= 0) return true;
  // Reached after any IPv6 failure, a failed bind included, so the error reported is that of the
  // IPv4 attempt.
  int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) {
    error = err_str("socket");
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(v4, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    error = err_str("bind");
    ::close(v4);
    return false;
  }
  fd = v4;
  return true;
}

bool UdpSocket::use_network(std::uint64_t handle, std::string& error) {
  // Tested before the handle, so even handle 0 is an error on a closed socket.
  if (fd < 0) {
    error = "udp: no socket to put on a network";
    return false;
  }
  if (handle == 0) return true;
  error = "udp: this platform has no network handles";
  return false;
}

int UdpSocket::send_to(const Endpoint& destination, const std::uint8_t* bytes, std::size_t length) {
  if (fd < 0 || !destination.is_set()) return -1;
  sockaddr_storage to;
  socklen_t to_len = 0;
  // The family is asked for on each call rather than remembered, because open may have fallen back
  // to IPv4 and adopt may bring in either kind.
  if (!to_socket_family(destination, local_family(fd), to, to_len)) return -1;
  for (;;) {
    ssize_t n = ::sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), to_len);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int UdpSocket::recv_from(std::uint8_t* buffer, std::size_t capacity, Endpoint& source,
                         std::int32_t timeout_ms) {
  if (fd < 0) return -1;
  const std::uint64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    int ready = wait_for(fd, POLLIN, deadline);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT matters because the socket from open is blocking: a datagram can be discarded
    // after poll reported it, and a plain read would then hang past the deadline.
    ssize_t n = ::recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n >= 0) {
      source.clear();
      // A length outside the buffer means the address was missing or cut, and source then stays
      // cleared.
      if (from_len >= 1 && from_len <= sizeof from) {
        std::memcpy(&source.storage, &from, from_len);
        source.len = from_len;
      }
      return static_cast<int>(n);
    }
    if (!transient_receive_error(errno)) return -1;
    // Without this test a run of pending errors could keep the loop going past the deadline, since
    // wait_for reports ready each time.
    if (now_ms() >= deadline) return 0;
  }
}

std::uint16_t UdpSocket::local_port() const {
  if (fd < 0) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET && len >= kV4Len) {
    return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  }
  if (local.ss_family == AF_INET6 && len >= kV6Len) {
    return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }
  return 0;
}

void UdpSocket::adopt(int descriptor) {
  // Adopting the descriptor already held must do nothing, or close would shut the very one being
  // kept.
  if (descriptor == fd) return;
  close();
  fd = descriptor;
}

void UdpSocket::close() { close_fd(fd); }

// --- TcpSocket ---

bool TcpSocket::connect(const Endpoint& destination, std::int32_t timeout_ms, std::string& error) {
  close();
  if (!destination.is_set()) {
    error = "connect: endpoint is unset";
    return false;
  }
  // Kept in a local until the connection stands, so every failure path closes s and leaves fd at
  // -1.
  int s = ::socket(destination.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    error = err_str("socket");
    return false;
  }
  // A blocking connect would wait as long as the system likes. Non-blocking, it returns
  // EINPROGRESS and wait_for applies the time-out.
  int flags = ::fcntl(s, F_GETFL, 0);
  bool ok = flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
  if (ok &&
      ::connect(s, reinterpret_cast<const sockaddr*>(&destination.storage), destination.len) != 0) {
    // An interrupted connect carries on in the background, so EINTR is waited out like EINPROGRESS
    // instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
      ok = false;
    } else {
      int ready = wait_for(s, POLLOUT, deadline_after(timeout_ms));
      if (ready < 0) {
        error = err_str("select");
        ::close(s);
        return false;
      }
      if (ready == 0) {
        error = "connect to " + destination.to_string() + " timed out";
        ::close(s);
        return false;
      }
      int pending = 0;
      socklen_t len = sizeof pending;
      // The socket turns writable on failure as well as on success; SO_ERROR tells them apart,
      // with 0 meaning connected.
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
        error = "connect to " + destination.to_string() + " refused (error " +
                std::to_string(pending) + ")";
        ::close(s);
        return false;
      }
    }
  }
  if (!ok) {
    error = err_str("connect");
    ::close(s);
    return false;
  }
  // The result is ignored because the connection works without the option.
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd = s;
  return true;
}

bool TcpSocket::send_all(const std::uint8_t* bytes, std::size_t length) {
  if (fd < 0) return false;
  const std::uint64_t deadline = deadline_after(send_timeout_ms);
  std::size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A peer that stops reading must not hold us past the send time-out.
    if (now_ms() >= deadline || wait_for(fd, POLLOUT, deadline) != 1) {
      // Part of the message may already be out, so a later send would continue the stream at the
      // wrong place. Closing makes further calls fail.
      close();
      return false;
    }
  }
  return true;
}

int TcpSocket::recv_exact(std::uint8_t* buffer, std::size_t length, std::int32_t timeout_ms) {
  if (fd < 0) return -1;
  if (length == 0) return 1;
  std::uint64_t deadline = deadline_after(timeout_ms);
  std::size_t got = 0;
  while (got < length) {
    int ready = wait_for(fd, POLLIN, deadline);
    if (ready < 0) return -1;
    // 0 tells the caller that nothing was consumed and the read can be repeated. After a partial
    // read the bytes taken are gone from the stream, hence -1.
    if (ready == 0) return got == 0 ? 0 : -1;
    ssize_t n = ::recv(fd, buffer + got, length - got, MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    // Moves the deadline once, at the first bytes, and never earlier. With a time-out of 100 ms
    // and a first byte at 90, the rest has until 2090; with 5000 and a first byte at 1000, it
    // stays at 5000.
    if (got == 0) {
      std::uint64_t grace = now_ms() + kTrickleGraceMs;
      if (grace > deadline) deadline = grace;
    }
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

void TcpSocket::close() { close_fd(fd); }

}  // namespace qn::net
