// Two engines in two processes: this test is the caller, the peer program
// the callee.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/call/handshake.h"
#include "engine/call/tests/handshake_support.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/id/identity.h"

extern char** environ;

namespace qn::call {
namespace {

using namespace qn::call::testing;

using test::hex;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_peer(const std::vector<std::string>& args) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  c.out = pipefd[0];
  return c;
}

// finish waits for the child and reads its "key value" lines.
std::map<std::string, std::string> finish(Child& c, int& status) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(c.out);
  ::waitpid(c.pid, &status, 0);
  std::map<std::string, std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t space = line.find(' ');
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    start = end + 1;
  }
  return lines;
}

// first_line reads the child's first line byte by byte, leaving the rest.
std::string first_line(const Child& c) {
  std::string line;
  char ch;
  while (::read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

TEST(HandshakeProcessTest, TwoProcessesAgreeAndTalk) {
  std::vector<std::uint8_t> identity = id::identity_to_bytes(test_key(1));
  // The free port may be taken by a test running beside this one before the
  // peer binds it: then the peer says so and another port is tried.
  std::uint16_t port = 0;
  Child child;
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_udp_port();
    child = spawn_peer({QN_HANDSHAKE_PEER, std::to_string(port),
                        hex(identity.data(), identity.size()), fingerprint_of_key(0).to_hex()});
    last = first_line(child);
    if (last == "ready") break;
    int status = 0;
    finish(child, status);
    child = Child{};
  }
  ASSERT_GE(child.pid, 0) << "peer did not start: " << last;

  auto link = dial(port);
  crypto::Session session;
  HandshakeResult result;
  std::string error;
  const id::Fingerprint expected = fingerprint_of_key(1);
  HandshakeOptions opts;
  opts.expected_fingerprint = expected.bytes().data();
  const bool ok =
      perform_handshake(*link, crypto::Role::kCaller, test_key(0), session, result, error, opts);
  std::string reply;
  if (ok) {
    const std::string text = "question from the caller process";
    std::uint8_t sealed[kMaxDatagram], buf[kMaxDatagram], body[kMaxDatagram], type;
    std::size_t m = session.seal(static_cast<std::uint8_t>(net::PacketType::Voice),
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                 sealed, sizeof sealed);
    // Until the answer comes: the first copy may land before the callee's
    // linger, and then it waits for a later one.
    for (int i = 0; i < 50 && reply.empty(); ++i) {
      link->send(sealed, m);
      int n = link->recv(buf, sizeof buf, 100);
      std::size_t len = 0;
      if (n > 0 && session.open(buf, n, &type, body, sizeof body, &len)) {
        reply.assign(reinterpret_cast<char*>(body), len);
      }
    }
  }
  int status = -1;
  auto lines = finish(child, status);
  ASSERT_TRUE(ok) << error << " / peer: " << lines["error"];
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << lines["error"];
  EXPECT_EQ(lines["sas"], hex(result.sas, 32));
  EXPECT_EQ(lines["words"], verification_words(result.sas));
  EXPECT_EQ(lines["peer"], fingerprint_of_key(0).to_hex());
  EXPECT_EQ(lines["heard"], "question from the caller process");
  EXPECT_EQ(reply, "answer from the callee process");
}

}  // namespace
}  // namespace qn::call
