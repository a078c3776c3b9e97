/*
 * Runs a server program as a child of the test and supplies its folder and port. A caller picks a
 * port with free_tcp_port, puts it into the server's arguments or configuration, then calls start
 * and wait_tcp. These two and stop share pid_, which is positive while a child is still to be
 * reaped and -1 otherwise.
 */
#include "engine/net/testing/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace qn::net::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The probe is a real connection that is closed at once, so the server sees one client that sends
// nothing.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited entries whose name is in set are left out here, so the child never sees both an
    // old and a new value for it.
    if (!set.count(entry.substr(0, entry.find('=')))) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  return entries;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qn-test-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself. On failure path_ stays empty, and the
  // destructor then removes nothing.
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing out of a
  // destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  const std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

bool ServerProcess::start(const std::vector<std::string>& argv, const std::string& log_path) {
  // A child from an earlier start is ended first; otherwise its pid would be overwritten and it
  // could no longer be reaped.
  stop();
  log_path_ = log_path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The actions run in the order added: descriptor 1 must already be the log when it is copied to
  // 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, and pid_ is set only on
  // success.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool ServerProcess::wait_tcp(std::uint16_t port, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pid_ <= 0) return false;
    int status = 0;
    // Checked before the probe, so a server that died early fails at once. This call also reaps
    // it, so pid_ must be cleared or stop would signal a pid that may belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended on its own
      return false;
    }
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Until waitpid collects the child its pid cannot be reused, so both signals reach the right
// process.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {  // up to 3 s, then no more asking
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServerProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Whether port can be bound on 127.0.0.1 for this socket type just now.
bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out by itself (to outgoing connections
// and binds to port 0).
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // An unreadable file or a low end of 1024 or less falls back to 32768, the usual Linux default.
  return range >> low && low > 1024 ? low : 32768;
}

}  // namespace

std::uint16_t free_tcp_port() {
  // A port from the kernel's own range can be taken again at once by any
  // outgoing connection before the server binds it; below that range only
  // another explicit bind can, and the random pick makes that unlikely.
  thread_local std::mt19937 pick(std::random_device{}());
  const int high = first_ephemeral_port() - 1;
  // With a first ephemeral port of 32768, high is 32767 and low is 20767.
  const int low = std::max(1025, high - 12000);
  std::uniform_int_distribution<int> in_range(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    // Neither probe keeps the port, so the caller should start its server soon after.
    if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

}  // namespace qn::net::testing
