// A server program that a test starts on loopback and stops by its own pid,
// with a private folder for its configuration and log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qn::net::testing {

// A folder under /tmp that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // write puts text into a file of the folder and returns its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // start runs argv (argv[0] found on PATH) with stdout and stderr going to
  // log_path. False when it cannot be spawned.
  bool start(const std::vector<std::string>& argv, const std::string& log_path);
  // wait_tcp waits up to ms of real time until 127.0.0.1:port accepts, and
  // fails early when the process has ended.
  bool wait_tcp(std::uint16_t port, int ms);
  // stop ends the process by its pid (SIGTERM, then SIGKILL) and reaps it.
  void stop();
  bool running() const { return pid_ > 0; }
  // log reads what the server wrote so far, for failure messages.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// This process's environment as "NAME=value" entries, with the names in
// `set` given those values: a child's environment, made before the fork.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set);

// A port free for TCP and UDP on 127.0.0.1 a moment ago, picked below the
// range the kernel hands out by itself; 0 when none was found.
std::uint16_t free_tcp_port();

}  // namespace qn::net::testing
