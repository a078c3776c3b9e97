// Our STUN messages against a real STUN/TURN server on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/ice/stun.h"
#include "engine/net/socket.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace qn::ice {
namespace {

using net::testing::ServerProcess;
using net::testing::TempDir;

// These go into the server's configuration and into the tests' key derivation, so both ends
// compute the same long-term key.
constexpr const char* kRealm = "ostrelid.test";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "wonder land";

// Each test gets a fresh fixture, and with it a server process, a port and a socket of its own. An
// allocation or nonce from one test cannot reach another.
class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = net::testing::free_tcp_port();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // started server and an open socket.
    ASSERT_NE(port_, 0);
    // The long-term credential setting makes the server challenge an Allocate, and the relay port
    // range is what the granted address is checked against. The database and pid file go into the
    // temporary directory, so runs side by side do not share them.
    const std::string conf = dir_.write(
        "turn.conf",
        "listening-ip=127.0.0.1\nlistening-ip=::1\nlistening-port=" + std::to_string(port_) +
            "\nrelay-ip=127.0.0.1\nmin-port=49200\nmax-port=49999\n"
            "no-cli\nno-tls\nno-dtls\nlt-cred-mech\nfingerprint\nrelay-threads=1\n"
            "user=" +
            kUser + ":" + kPassword + "\nrealm=" + kRealm +
            "\nallow-loopback-peers\nuserdb=" + dir_.path() + "/turndb\npidfile=" + dir_.path() +
            "/pid\nlog-file=stdout\n"
            "simple-log\n");
    ASSERT_TRUE(server_.start({"turnserver", "-c", conf}, dir_.path() + "/log"));
    ASSERT_TRUE(server_.wait_tcp(port_, 10000)) << server_.log();
    std::string error;
    ASSERT_TRUE(socket_.open(0, error)) << error;
    server_address_ = net::testing::literal("127.0.0.1", port_);
  }

  // exchange sends m and returns the answer with the same transaction id,
  // sending again while none comes (it is UDP, and the server's UDP
  // listener comes up apart from the TCP one: 10 s on a loaded machine).
  StunReader exchange(const StunMessage& m) { return exchange(m, server_address_); }
  StunReader exchange(const StunMessage& m, const net::Endpoint& to) {
    StunReader r;
    std::uint8_t buf[kStunMaxMessage];
    // 34 tries of 300 ms each give about 10 s. The same message goes out each time, so a late
    // answer to an earlier try still has the right transaction id.
    for (int attempt = 0; attempt < 34; ++attempt) {
      EXPECT_EQ(socket_.send_to(to, m.data(), m.size()), static_cast<int>(m.size()));
      net::Endpoint from;
      const int n = socket_.recv_from(buf, sizeof buf, from, 300);
      // A datagram that does not parse or has another id uses up the try, and the request is sent
      // again.
      if (n > 0 && StunReader::parse(buf, static_cast<std::size_t>(n), r) &&
          r.transaction_id() == m.transaction_id()) {
        return r;
      }
    }
    // This records a failure without stopping the test, and the reader returned may be empty.
    // Callers therefore assert valid() before they read from it.
    ADD_FAILURE() << "no answer from the server\n" << server_.log();
    return r;
  }

  // Members are destroyed in reverse order, so the directory outlives the server process that
  // keeps its files there.
  TempDir dir_;
  ServerProcess server_;
  std::uint16_t port_ = 0;
  net::UdpSocket socket_;
  net::Endpoint server_address_;
};

// No router sits between the two ends on loopback, so the address the server saw must be the
// socket's own, port included.
TEST_F(CoturnTest, BindingReturnsOurOwnAddress) {
  StunMessage req(StunClass::request, stun_method::kBinding, StunTransactionId::random());
  req.add_string(stun_attr::kSoftware, kStunSoftware);
  req.add_fingerprint();
  const StunReader r = exchange(req);
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.stun_class(), StunClass::success);
  EXPECT_EQ(r.method(), stun_method::kBinding);
  net::AddressBytes mapped;
  ASSERT_TRUE(r.address(stun_attr::kXorMappedAddress, mapped));
  net::AddressBytes want;
  ASSERT_TRUE(net::testing::literal("127.0.0.1", socket_.local_port()).to_address(want));
  EXPECT_TRUE(mapped == want) << mapped.to_string();
}

// For IPv6 the mask includes the transaction id, so a correct address shows that the server and
// the reader apply the same id. The request has no attributes at all, which a Binding allows.
TEST_F(CoturnTest, BindingOverIpv6UndoesTheXorWithOurId) {
  StunMessage req(StunClass::request, stun_method::kBinding, StunTransactionId::random());
  const StunReader r = exchange(req, net::testing::literal("::1", port_));
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.stun_class(), StunClass::success);
  net::AddressBytes mapped;
  ASSERT_TRUE(r.address(stun_attr::kXorMappedAddress, mapped));
  net::AddressBytes want;
  ASSERT_TRUE(net::testing::literal("::1", socket_.local_port()).to_address(want));
  EXPECT_TRUE(mapped == want) << mapped.to_string();
}

TEST_F(CoturnTest, AllocateWithTheLongTermKey) {
  StunMessage bare(StunClass::request, stun_method::kAllocate, StunTransactionId::random());
  // Without credentials the server refuses with 401 and hands out the realm and nonce that the
  // authenticated requests below must repeat.
  bare.add_u32(stun_attr::kRequestedTransport, kStunTransportUdp);
  const StunReader challenge = exchange(bare);
  ASSERT_TRUE(challenge.valid());
  ASSERT_EQ(challenge.stun_class(), StunClass::error);
  int code = 0;
  std::string reason, realm, nonce;
  ASSERT_TRUE(challenge.error_code(code, reason));
  EXPECT_EQ(code, 401);
  ASSERT_TRUE(challenge.string_value(stun_attr::kRealm, realm));
  ASSERT_TRUE(challenge.string_value(stun_attr::kNonce, nonce));
  EXPECT_EQ(realm, kRealm);

  // Leaves the derived key in the caller's array, so the test can check the answer with it. The
  // integrity comes after the attributes it has to protect, and the fingerprint last because it
  // covers the integrity too.
  auto allocate = [&](const char* password, std::uint8_t key[16]) {
    stun_long_term_key(kUser, realm, password, key);
    StunMessage m(StunClass::request, stun_method::kAllocate, StunTransactionId::random());
    m.add_u32(stun_attr::kRequestedTransport, kStunTransportUdp);
    m.add_u32(stun_attr::kLifetime, 600);
    m.add_string(stun_attr::kSoftware, kStunSoftware);
    m.add_string(stun_attr::kUsername, kUser);
    m.add_string(stun_attr::kRealm, realm);
    m.add_string(stun_attr::kNonce, nonce);
    m.add_message_integrity(key, 16);
    m.add_fingerprint();
    return exchange(m);
  };

  std::uint8_t key[16];
  // A wrong password gets 401 again and creates no allocation, so the same socket and nonce serve
  // for the next attempt.
  const StunReader refused = allocate("wonder-land", key);
  ASSERT_TRUE(refused.valid());
  EXPECT_EQ(refused.stun_class(), StunClass::error);
  ASSERT_TRUE(refused.error_code(code, reason));
  EXPECT_EQ(code, 401);

  const StunReader granted = allocate(kPassword, key);
  ASSERT_TRUE(granted.valid());
  ASSERT_EQ(granted.stun_class(), StunClass::success) << server_.log();
  // The second call overwrote key with the one from the right password, and the server signs its
  // answer with that same key.
  EXPECT_TRUE(granted.check_integrity(key, 16));
  // The check has to fail with another key, or its success above would prove nothing.
  std::uint8_t wrong[16];
  stun_long_term_key(kUser, realm, "wonder-land", wrong);
  EXPECT_FALSE(granted.check_integrity(wrong, 16));
  net::AddressBytes relayed, mapped;
  ASSERT_TRUE(granted.address(stun_attr::kXorRelayedAddress, relayed));
  EXPECT_EQ(relayed.to_string().rfind("127.0.0.1:", 0), 0u) << relayed.to_string();
  // 49200 is the min-port written in SetUp.
  EXPECT_GE(relayed.port, 49200);
  ASSERT_TRUE(granted.address(stun_attr::kXorMappedAddress, mapped));
  EXPECT_EQ(mapped.port, socket_.local_port());
  std::uint32_t lifetime = 0;
  ASSERT_TRUE(granted.u32_value(stun_attr::kLifetime, lifetime));
  // The server may grant another lifetime than the 600 asked for, so the test wants no exact
  // value.
  EXPECT_GT(lifetime, 0u);
}

}  // namespace
}  // namespace qn::ice
