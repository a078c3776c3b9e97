// The relay connector against TLS servers of the test's own on loopback:
// what it trusts, which names it accepts, and that no byte is lost when the
// stream is read in short waits.
#include "core/relay_tls/relay_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/relay_tls/testing/test_certs.h"
#include "core/relay_tls/testing/tls_server.h"
#include "engine/ice/tls_link.h"
#include "engine/net/testing/scripted_server.h"
#include "engine/qn_api/qn_api.h"

namespace ostrelid::relay_tls {
namespace {

using namespace std::chrono_literals;
using qn::tls::RecvOutcome;
using testing::TlsServer;

// Shares one set of certificate files among the tests; the helpers build connectors that trust
// only the authority in that set.
class RelayTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = testing::process_test_certs();
    ASSERT_NE(certs_, nullptr);
  }

  static RelayTls connector() {
    auto c = RelayTls::with_trust_file(certs_->ca_file);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  static std::unique_ptr<RelayStream> connect(const std::string& host, std::uint16_t port) {
    // The connector is a temporary that is gone after this statement, so the stream must work
    // without it.
    auto s = connector().connect(host, port, 3000ms, std::nullopt);
    EXPECT_TRUE(s) << s.error().text;
    // The failure is already recorded above; null lets the caller's ASSERT_TRUE end the test
    // before the stream is used.
    return s ? std::move(*s) : nullptr;
  }

  static std::string receive(RelayStream& stream, std::size_t n,
                             std::chrono::milliseconds wait = 2000ms) {
    std::string out(n, '\0');
    const auto r = stream.recv_exact({reinterpret_cast<std::uint8_t*>(out.data()), n}, wait);
    // The marker differs from anything the servers send, so a time-out or a lost stream cannot
    // pass for a match.
    return r == RecvOutcome::done ? out : "<not done>";
  }

  static inline const testing::TestCerts* certs_ = nullptr;
};

TEST_F(RelayTlsTest, ReachesARelayByItsNameOrItsAddress) {
  // The certificate lists the name and the address as separate kinds of entry, so the two hosts
  // take different paths through the name check.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TlsServer server(certs_->cert_file, certs_->key_file,
                     [](SSL* ssl) { TlsServer::write(ssl, TlsServer::read_n(ssl, 5)); });
    auto stream = connect(host, server.port());
    ASSERT_TRUE(stream);
    const std::string ping = "ping!";
    ASSERT_TRUE(stream->send_all({reinterpret_cast<const std::uint8_t*>(ping.data()), 5}));
    EXPECT_EQ(receive(*stream, 5), ping) << host;
  }
}

// The same authority signed this certificate, so the chain is good and the name alone must cause
// the refusal.
TEST_F(RelayTlsTest, RefusesACertificateForAnotherName) {
  TlsServer server(certs_->other_cert_file, certs_->other_key_file, [](SSL*) {});
  auto refused = connector().connect("localhost", server.port(), 3000ms, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::tls);
  EXPECT_NE(refused.error().text.find("certificate verify failed"), std::string::npos)
      << refused.error().text;
  EXPECT_FALSE(server.handshake_ok());
}

TEST_F(RelayTlsTest, InstallLendsThePlatformConnectorToTheEngine) {
  qn_set_tls_provider(nullptr);
  ASSERT_FALSE(qn::ice::tls_available());
  auto installed = RelayTls::install();
  EXPECT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(qn::ice::tls_available());
  qn_set_tls_provider(nullptr);
}

TEST_F(RelayTlsTest, TheSystemStoreDoesNotTrustAPrivateAuthority) {
  TlsServer server(certs_->cert_file, certs_->key_file, [](SSL*) {});
  auto platform = RelayTls::platform();
  ASSERT_TRUE(platform) << platform.error();
  // The name matches here and only the authority is unknown. open turns every failure into null,
  // so the reason cannot be checked.
  EXPECT_EQ(platform->open("localhost", server.port(), 3000ms, std::nullopt), nullptr);
}

TEST_F(RelayTlsTest, WhatIsNotAHostNameNeverLeaves) {
  std::atomic<bool> contacted{false};
  qn::net::testing::ScriptedServer proxy([&](int) { contacted = true; });
  const qn::tls::Proxy http{"127.0.0.1", proxy.port(), "", "", qn::tls::ProxyKind::HttpConnect};
  // A CONNECT request is built from the host name, so a line break in it would add a header of the
  // caller's choosing. A space, a port or an empty name is turned down as well, before the proxy
  // is dialled.
  for (const char* host : {"relay.test\r\nX-Evil: 1", "relay test", "relay.test:443", ""}) {
    auto r = connector().connect(host, 443, 1000ms, http);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(r.error().text, "not a host name");
  }
  EXPECT_FALSE(contacted);
}

TEST_F(RelayTlsTest, ShortWaitsLoseNoBytesOfRecordsCutAnywhere) {
  const std::vector<std::string> pieces = {"a", "bc", "def", "ghij", "k"};
  TlsServer server(certs_->cert_file, certs_->key_file, [&](SSL* ssl) {
    for (const std::string& p : pieces) {
      // The pause is far longer than the 5 ms waits of the reader, so reads are bound to run out
      // between records, often with part of their bytes in hand.
      std::this_thread::sleep_for(60ms);
      TlsServer::write(ssl, p);  // one record each
    }
    // The server stays until the client's last byte arrives; closing earlier could end the stream
    // while the reader is still collecting.
    TlsServer::read_n(ssl, 1);
  });
  auto stream = connect("localhost", server.port());
  ASSERT_TRUE(stream);
  std::string got;
  int timed_out = 0;
  // The pieces add up to 11 bytes, read as 4, 4 and 3. The first read needs "a", "bc" and part of
  // "def", so it must carry bytes over several time-outs. 400 waits of 5 ms allow about two
  // seconds, against 300 ms of sending.
  for (int turn = 0; turn < 400 && got.size() < 11; ++turn) {
    std::uint8_t buf[4];
    const std::size_t want = std::min<std::size_t>(4, 11 - got.size());
    const RecvOutcome r = stream->recv_exact({buf, want}, 5ms);
    ASSERT_NE(r, RecvOutcome::failed);
    if (r == RecvOutcome::timed_out) ++timed_out;
    // After a time-out buf holds nothing to use: the bytes that came are kept in the stream and
    // handed out by a later call.
    if (r == RecvOutcome::done) got.append(reinterpret_cast<char*>(buf), want);
  }
  EXPECT_EQ(got, "abcdefghijk");
  EXPECT_GT(timed_out, 0);
  const std::uint8_t bye = 0;
  stream->send_all({&bye, 1});
}

TEST_F(RelayTlsTest, AClosedStreamFailsTheRead) {
  TlsServer server(certs_->cert_file, certs_->key_file,
                   [](SSL* ssl) { TlsServer::write(ssl, "xy"); });
  auto stream = connect("localhost", server.port());
  ASSERT_TRUE(stream);
  std::uint8_t buf[4];
  // Two of the four bytes arrive before the server closes. A partial read at the end of the stream
  // must count as failed, not as done or as a time-out worth repeating.
  EXPECT_EQ(stream->recv_exact({buf, 4}, 2000ms), RecvOutcome::failed);
}

TEST_F(RelayTlsTest, WritingToARelayThatLeftFailsWithoutASignal) {
  TlsServer server(certs_->cert_file, certs_->key_file, [](SSL*) {});
  auto stream = connect("localhost", server.port());
  ASSERT_TRUE(stream);
  server.join();
  std::this_thread::sleep_for(50ms);
  const std::vector<std::uint8_t> bytes(4096, 7);
  bool sent = true;
  // The first writes may still succeed, because the kernel takes the bytes before it learns that
  // the other side has gone, hence the repeats. A SIGPIPE would end the process here, so reaching
  // the check below is part of the test.
  for (int i = 0; i < 20 && sent; ++i) sent = stream->send_all(bytes);
  EXPECT_FALSE(sent);
}

// TURN messages written across TLS records at awkward places, read through
// the engine's TLS link with waits of a few milliseconds.
TEST_F(RelayTlsTest, TurnMessagesSplitAcrossRecordsArriveWhole) {
  std::string stream_bytes;
  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) {
    // A STUN message of 28 bytes: a 20-byte header whose length field says 8, then 8 bytes of
    // body. The byte at 8 + i lies in the transaction id and makes the three messages differ.
    std::string m(28, '\0');
    m[1] = 0x01;
    m[3] = 8;
    m[4] = 0x21;
    m[8 + i] = static_cast<char>(0x70 + i);
    messages.push_back(m);
    // Channel data on channel 0x4000 with length 5; three zero bytes pad it to a multiple of four,
    // 12 in all. The link is expected to hand the padding out too.
    std::string cd = {0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    messages.push_back(cd);
  }
  for (const std::string& m : messages) stream_bytes += m;
  TlsServer server(certs_->cert_file, certs_->key_file, [&](SSL* ssl) {
    // The cuts run 1, 3, 5, 7, 2, 4, 6, 8 and then from 3 again, so records end inside headers as
    // well as bodies: the first message is already cut after bytes 1 and 4. substr shortens the
    // last piece to what is left.
    for (std::size_t at = 0, cut = 1; at < stream_bytes.size(); at += cut, cut = cut % 7 + 2) {
      std::this_thread::sleep_for(15ms);
      TlsServer::write(ssl, std::string_view(stream_bytes).substr(at, cut));
    }
    TlsServer::read_n(ssl, 1);
  });
  ASSERT_TRUE(qn::tls::set_tls_provider(connector()).ok());
  std::string error;
  auto link = qn::ice::make_turn_tls_link("localhost", server.port(), 3000, error);
  ASSERT_TRUE(link) << error;
  std::vector<std::string> got;
  for (int turn = 0; turn < 2000 && got.size() < messages.size(); ++turn) {
    std::uint8_t buf[2048];
    const int n = link->recv(buf, sizeof buf, 2);
    // Zero means no whole message yet and is simply tried again; a negative answer means the
    // stream is gone.
    ASSERT_GE(n, 0) << "the stream was lost after " << got.size() << " messages";
    if (n > 0) got.emplace_back(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, messages);
  // An empty channel data frame, whose arrival releases the server from its final read.
  const std::uint8_t bye[4] = {0x40, 0, 0, 0};
  link->send(bye, 4);
  qn_set_tls_provider(nullptr);
}

// One connector lent to the engine, opened from several threads at once.
TEST_F(RelayTlsTest, ConcurrentOpensShareOneConnector) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<TlsServer>> servers;
  for (int i = 0; i < kThreads; ++i) {
    // A TlsServer takes one connection only, so each thread needs its own; what they share is the
    // connector.
    servers.push_back(std::make_unique<TlsServer>(
        certs_->cert_file, certs_->key_file,
        [](SSL* ssl) { TlsServer::write(ssl, TlsServer::read_n(ssl, 20)); }));
  }
  ASSERT_TRUE(qn::tls::set_tls_provider(connector()).ok());
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // port and i are captured by value because the loop moves on while the threads run.
    threads.emplace_back([&, port = servers[i]->port(), i] {
      std::string error;
      auto link = qn::ice::make_turn_tls_link("localhost", port, 3000, error);
      if (!link) return;
      // A bare 20-byte STUN header with length 0. The thread's number sits in byte 8, the first of
      // the transaction id, so an echo that reached the wrong stream would be noticed.
      std::uint8_t m[20] = {
          0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, static_cast<std::uint8_t>(i)};
      std::uint8_t back[64];
      if (link->send(m, sizeof m) && link->recv(back, sizeof back, 3000) == 20 && back[8] == i) {
        ++echoed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The threads only count successes, so a link that failed to open or a wrong echo shows up here
  // as a number below four.
  EXPECT_EQ(echoed, kThreads);
  qn_set_tls_provider(nullptr);
}

}  // namespace
}  // namespace ostrelid::relay_tls
