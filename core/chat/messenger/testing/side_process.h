// A chat side in a process of its own (tests/tools/chat_side_tool): killed
// for real and started again on the same folder, or run inside a network
// namespace so that every thread of its core is made there. Commands go in
// one a line; what the tool prints is kept, line by line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "core/session/session.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/identity.h"

extern char** environ;

namespace ostrelid::chat::messenger::testing {

struct SideOptions {
  // Run inside this namespace (`ip netns exec`) when not empty.
  std::string netns;
  // NAME=VALUE entries added to the tool's environment.
  std::vector<std::string> env;
  // Arguments after the folder, the server's address and its pin.
  std::vector<std::string> args;
};

class SideProcess {
 public:
  static constexpr int kWaitMs = 60000;

  SideProcess(std::string tool, std::string dir, const rendezvous::testing::RendezvousServer& server,
              SideOptions options = {})
      : tool_(std::move(tool)),
        dir_(std::move(dir)),
        url_(server.base_url()),
        pin_(server.pin()),
        options_(std::move(options)) {}
  ~SideProcess() { kill(); }
  SideProcess(const SideProcess&) = delete;
  SideProcess& operator=(const SideProcess&) = delete;

  // start runs the tool on the folder and waits until it is registered.
  bool start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args;
    if (!options_.netns.empty()) args = {"ip", "netns", "exec", options_.netns};
    args.insert(args.end(), {tool_, dir_, url_, pin_});
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options_.env;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view own(*e);
      const bool replaced = std::any_of(env_text.begin(), env_text.end(), [&](const std::string& x) {
        return own.substr(0, own.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
      });
      if (!replaced) env.push_back(*e);
    }
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // ip execs the tool after entering the namespace: the pid stays the tool's.
    const int spawned =
        ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    to_ = in[1];
    {
      std::lock_guard lock(m_);
      lines_.clear();
    }
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::lock_guard lock(m_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
    auto ready = wait_line([](const std::string& l) { return l.starts_with("ready "); });
    if (!ready) return false;
    hex_ = ready->substr(6);
    return true;
  }
  // command writes one command and waits until it is done.
  bool command(const std::string& text, int ms = kWaitMs) {
    const std::string line = text + "\n";
    const std::string verb = text.substr(0, text.find(' '));
    const std::size_t from = done_seen(verb);
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return qn::net::testing::wait_for([&] { return done_seen(verb) > from; }, ms);
  }
  // ask runs a command and gives the latest line it printed that starts
  // with prefix.
  std::optional<std::string> ask(const std::string& text, const std::string& prefix) {
    if (!command(text)) return std::nullopt;
    return last_line(prefix);
  }
  // wait_line: the first line printed since the start that matches.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       int ms = kWaitMs) {
    std::optional<std::string> found;
    qn::net::testing::wait_for(
        [&] {
          std::lock_guard lock(m_);
          for (const auto& l : lines_) {
            if (match(l)) {
              found = l;
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }
  // last_line: the latest line that starts with prefix.
  std::optional<std::string> last_line(const std::string& prefix) {
    std::lock_guard lock(m_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->starts_with(prefix)) return *it;
    }
    return std::nullopt;
  }
  // lines_with: every line so far that starts with prefix, in order.
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // finish closes the tool's input, so that it shuts its core down and
  // exits, and gives its exit status; -1 when it had to be killed after ms
  // or died of a signal (a sanitizer's report ends it with status 1).
  int finish(int ms = kWaitMs) {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    int status = 0;
    int result = -1;
    const bool ended = qn::net::testing::wait_for(
        [&] { return pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
    if (ended && pid_ > 0) {
      pid_ = -1;
      if (WIFEXITED(status)) result = WEXITSTATUS(status);
    }
    kill();
    return result;
  }
  // kill: SIGKILL, reaped.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  const std::string& hex() const { return hex_; }
  qn::identity::Fingerprint fingerprint() const {
    return *qn::identity::Fingerprint::from_hex(hex_);
  }
  // session: the profile opened here once the process is gone, to read what
  // was sealed to it.
  std::shared_ptr<session::Session> session() const {
    auto s = session::Session::open(
        dir_, session::KeystoreSealer("app.ostrelid.test", "identity-vault",
                                      file_keystore(dir_ + "/keyring")));
    return s ? *s : nullptr;
  }

 private:
  std::size_t done_seen(const std::string& verb) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), "done " + verb));
  }
  std::string tool_, dir_, url_, pin_, hex_;
  SideOptions options_;
  pid_t pid_ = -1;
  int to_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace ostrelid::chat::messenger::testing
