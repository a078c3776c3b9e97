// A UDP forwarder between two engines on loopback that drops each direction
// while a test says so: a call whose peer stops confirming.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace ostrelid::chat::messenger::testing {

// Forwards datagrams between the first sender (the dialling engine) and
// the answering engine's port, dropping each direction while told to.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::atomic<bool> drop_to_caller{false};
  std::atomic<bool> drop_to_answerer{false};

 private:
  void run() {
    sockaddr_in caller{};
    bool have_caller = false;
    sockaddr_in answerer{};
    answerer.sin_family = AF_INET;
    answerer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    answerer.sin_port = htons(target_);
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const bool from_answerer = from.sin_port == answerer.sin_port;
      if (!from_answerer && !have_caller) {
        caller = from;
        have_caller = true;
      }
      if (from_answerer && have_caller && !drop_to_caller) {
        ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&caller), sizeof caller);
      } else if (!from_answerer && !drop_to_answerer) {
        ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&answerer), sizeof answerer);
      }
    }
  }

  std::uint16_t target_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrelid::chat::messenger::testing
