// A one-connection TCP server on 127.0.0.1 that plays a script against the
// client on a thread of its own: for peers that must misbehave in ways real
// servers will not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qn::net::testing {

class ScriptedServer {
 public:
  // The script gets the accepted descriptor, which is closed when it returns.
  using Script = std::function<void(int fd)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // join waits for the script to end. The destructor stops waiting for a
  // client first.
  void join();

  // Helpers for scripts; each wait is bounded by 5 s of real time.
  // read_n returns up to n bytes, fewer when the client closed first.
  static std::string read_n(int fd, std::size_t n);
  // read_header reads up to and including the first empty line.
  static std::string read_header(int fd);
  static void write_all(int fd, std::string_view bytes);
  // wait_closed reads and drops everything until the client closes.
  static void wait_closed(int fd);
  // echo sends back everything until the client closes.
  static void echo(int fd);

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qn::net::testing
