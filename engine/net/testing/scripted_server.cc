/*
 * Serves one TCP client on loopback with a caller's script. The constructor binds and listens
 * before it starts the thread, so a client can connect as soon as the object exists. The static
 * helpers run inside the script and wait through readable, so a silent peer ends a read instead of
 * hanging the test.
 */
#include "engine/net/testing/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qn::net::testing {
namespace {

constexpr int kWaitMs = 5000;

// A hang-up also counts as readable; the recv that follows then returns 0 or an error.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) > 0;
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose, and getsockname reads the choice back into a. On failure port_
  // stays 0 and no thread runs.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    if (!readable(listen_fd_)) return;  // or shut down
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    script(fd);
    ::close(fd);
  });
}

ScriptedServer::~ScriptedServer() {
  // Wakes a script thread still waiting for a client that never came.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // The thread still uses listen_fd_, so it must end before the descriptor is closed.
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedServer::join() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::read_n(int fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n && readable(fd)) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads single bytes so that nothing after the empty line is taken from the script's next read.
std::string ScriptedServer::read_header(int fd) {
  std::string out;
  char c = 0;
  while (!out.ends_with("\r\n\r\n") && readable(fd) && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

void ScriptedServer::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void ScriptedServer::wait_closed(int fd) {
  char buf[512];
  while (readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

void ScriptedServer::echo(int fd) {
  char buf[512];
  ssize_t got = 0;
  while (readable(fd) && (got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    write_all(fd, std::string_view(buf, static_cast<std::size_t>(got)));
  }
}

}  // namespace qn::net::testing
