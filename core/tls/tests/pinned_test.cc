// Pinned handshakes against a TLS server of the test on loopback: the pin
// is the only thing checked about the server's certificate.
#include "core/tls/pinned.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/tls/testing/certificates.h"
#include "engine/net/testing/scripted_server.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::tls {
namespace {

using testing::CertificateSpec;
using testing::Credentials;
using testing::server_context;
using testing::TestAuthority;

// The server writes session tickets that a refusing client never reads.
const bool kNoSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// handshake runs one TLS connection from a pinned client to a server that
// presents `presented`; "" when it was accepted, else the first error text.
std::string handshake(const Credentials& presented, const std::string& pin, int max_version) {
  // The server's script uses this context by reference, so it must live until server.join()
  // returns.
  auto server_ctx = server_context(presented);
  // Capping the server is enough to choose the version: the client allows TLS 1.2 and up, so both
  // settle on max_version.
  SSL_CTX_set_max_proto_version(server_ctx.get(), max_version);
  qn::net::testing::ScriptedServer server([&](int fd) {
    SSL* ssl = SSL_new(server_ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char byte = 0;
      SSL_read(ssl, &byte, 1);  // the client's one byte, or its close
    }
    SSL_free(ssl);
  });

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const ClientConfig config = pinned_config(pin);
  // Applied before SSL_new, because an SSL copies the verify settings of its context when it is
  // made.
  config.apply(ctx.get());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  // Sent in all cases, also to the server whose certificate is for other.example: the pin check
  // does not look at it.
  SSL_set_tlsext_host_name(ssl, "localhost");
  // Errors left over from earlier OpenSSL calls on this thread would otherwise be taken for this
  // handshake's first one.
  ERR_clear_error();
  std::string result;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, "x", 1);
  } else {
    char text[256];
    // Peeks at the oldest entry: verify_by_pin queues its own before OpenSSL adds the general
    // verification failure.
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    result = text;
    // An empty queue must not yield "", which the caller reads as accepted.
    if (result.empty() || result == "error:00000000:lib(0)::reason(0)") result = "failed";
  }
  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately. Both steps
  // precede the join, since the server may still be waiting for a byte or a close.
  SSL_free(ssl);
  ::close(fd);
  server.join();
  return result;
}

TEST(CertificatePin, IsTheSha256OfTheDerCertificateAsOpensslPrintsIt) {
  const Credentials c = TestAuthority::self_signed(CertificateSpec{});
  qn::net::testing::TempDir dir;
  const std::string path = dir.write("cert.pem", c.certificate_pem);
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      ::popen(("openssl x509 -noout -fingerprint -sha256 -in " + path).c_str(), "r"), ::pclose);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p.get()), nullptr);
  std::string expected;
  // The tool prints a label, "=" and pairs of hex digits parted by colons, so AB:CD becomes abcd,
  // the form that certificate_pin gives.
  for (const char* c2 = std::strchr(line, '=') + 1; *c2 != '\0' && *c2 != '\n'; ++c2) {
    if (*c2 != ':') expected.push_back(static_cast<char>(std::tolower(*c2)));
  }
  EXPECT_EQ(c.pin, expected);
  EXPECT_EQ(c.pin.size(), 64u);
}

TEST(PinnedConfig, AcceptsExactlyThePinnedCertificateWhateverElseItSays) {
  const TestAuthority authority;
  const Credentials good = authority.issue(CertificateSpec{});
  CertificateSpec expired_spec;
  expired_spec.not_before_days = -30;
  expired_spec.not_after_days = -1;
  const Credentials expired = TestAuthority::self_signed(expired_spec);
  CertificateSpec other_spec;
  other_spec.dns_names = {"other.example"};
  // Leaves "DNS:other.example" as the sole alternative name, so neither the host name sent nor the
  // address dialled matches.
  other_spec.ip_addresses = {};
  const Credentials other_name = authority.issue(other_spec);
  std::string upper = good.pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));

  struct Case {
    const char* what;
    // A reference, so the credentials must outlive the table; they are locals of the same test.
    const Credentials& presented;
    std::string pin;
    bool accepted;
  };
  const Case cases[] = {
      {"CA-signed, its own pin", good, good.pin, true},
      {"the pin in upper case", good, upper, true},
      {"self-signed and expired, its own pin", expired, expired.pin, true},
      {"for another name, its own pin", other_name, other_name.pin, true},
      {"CA-signed and valid, another certificate's pin", good, expired.pin, false},
      {"a pin that is no digest at all", good, "not-a-pin", false},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      const std::string result = handshake(c.presented, c.pin, version);
      if (c.accepted) {
        EXPECT_EQ(result, "") << c.what << " TLS " << std::hex << version;
      } else {
        // The text carries OpenSSL's error code and library name before the reason, so the test
        // searches instead of comparing.
        EXPECT_NE(result.find(std::string(kPinMismatch)), std::string::npos)
            << c.what << " TLS " << std::hex << version << ": " << result;
      }
    }
  }
}

}  // namespace
}  // namespace ostrelid::tls
