// One call end (the call test program) in a process of its own, with its own
// speaker and microphone, talked to over its standard streams and stopped by
// its own id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/testing/server_process.h"

namespace ostrelid::media::testing {

class CallEndProcess {
 public:
  CallEndProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& sink, const std::string& source) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Made before the fork: the parent has threads, one of which may hold
    // the allocator's lock at that moment.
    std::string path = binary;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries =
        qn::net::testing::environment_with({{"PULSE_SINK", sink}, {"PULSE_SOURCE", source}});
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~CallEndProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // It ends by itself once its input closes; otherwise it is stopped.
      for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  CallEndProcess(const CallEndProcess&) = delete;
  CallEndProcess& operator=(const CallEndProcess&) = delete;

  pid_t pid() const { return pid_; }
  // ask sends one line and answers the next line it writes, or "" in time.
  std::string ask(const std::string& line, int ms = 10000) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return next_line(ms);
  }
  std::string next_line(int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace ostrelid::media::testing
