// The wrapper's provider callbacks over a connector of the test's own.
#include "engine_binding/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ice/tls_link.h"
#include "engine/qn_api/qn_api.h"

namespace qn::tls {
namespace {

// The record that a connector and its streams write into by reference, so it must outlive them
// all. streams_alive rises and falls with each stream's lifetime, which lets a test see that
// closing a handle really destroyed the stream.
struct Seen {
  std::vector<std::string> hosts;
  std::vector<std::optional<Proxy>> proxies;
  std::vector<std::chrono::milliseconds> timeouts;
  std::string written;
  int streams_alive = 0;
};

// Queues whatever is sent and hands it back on receive, in order.
class EchoStream final : public TlsStream {
 public:
  explicit EchoStream(Seen& seen) : seen_(seen) { ++seen_.streams_alive; }
  ~EchoStream() override { --seen_.streams_alive; }
  bool send_all(std::span<const std::uint8_t> bytes) override {
    seen_.written.append(bytes.begin(), bytes.end());
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  }
  RecvOutcome recv_exact(std::span<std::uint8_t> buffer,
                         std::chrono::milliseconds timeout) override {
    seen_.timeouts.push_back(timeout);
    // All or nothing: with too few bytes queued it leaves them in place and reports a time-out at
    // once, without waiting.
    if (pending_.size() < buffer.size()) return RecvOutcome::timed_out;
    std::copy_n(pending_.begin(), buffer.size(), buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(buffer.size()));
    return RecvOutcome::done;
  }

 private:
  Seen& seen_;
  std::vector<std::uint8_t> pending_;
};

// open is const but still records, because it writes through the reference. Copies of the
// connector share the same Seen.
class EchoConnector final : public TlsConnector {
 public:
  explicit EchoConnector(Seen& seen) : seen_(seen) {}
  std::unique_ptr<TlsStream> open(const std::string& host, std::uint16_t port,
                                  std::chrono::milliseconds timeout,
                                  const std::optional<Proxy>& proxy) const override {
    seen_.hosts.push_back(host);
    seen_.proxies.push_back(proxy);
    seen_.timeouts.push_back(timeout);
    // Port 0 plays the part of a connection that fails.
    if (port == 0) return nullptr;
    return std::make_unique<EchoStream>(seen_);
  }

 private:
  Seen& seen_;
};

TEST(TlsWrapper, OpenPassesAProxyOnlyWhenItIsComplete) {
  Seen seen;
  EchoConnector connector(seen);
  struct Row {
    std::int32_t kind;
    const char* host;
    std::uint16_t port;
    bool proxied;
  } rows[] = {{1, "proxy", 3128, true},  {2, "proxy", 1080, true}, {1, "proxy", 0, false},
              {3, "proxy", 1080, false}, {2, "", 1080, false},     {0, "proxy", 1080, false}};
  // A proxy is passed on only with kind 1 or 2, a non-zero port and a non-empty host. Each
  // unproxied row breaks just one of these, and the open must still succeed, without a proxy.
  for (const Row& r : rows) {
    void* h = open(&connector, "relay", 443, 0, r.kind, r.host, r.port, "u", "p");
    ASSERT_NE(h, nullptr);
    close(&connector, h);
    ASSERT_EQ(seen.proxies.back().has_value(), r.proxied) << r.kind << r.host << r.port;
    if (r.proxied) {
      EXPECT_EQ(seen.proxies.back()->kind,
                r.kind == 1 ? ProxyKind::HttpConnect : ProxyKind::Socks5);
      EXPECT_EQ(seen.proxies.back()->username, "u");
    }
  }
  // The rows pass a time-out of 0, which the wrapper raises to 1 ms.
  EXPECT_EQ(seen.timeouts.front(), std::chrono::milliseconds(1));
  EXPECT_EQ(seen.streams_alive, 0);
  EXPECT_EQ(open(&connector, "relay", 0, 100, 0, "", 0, "", ""), nullptr);
  void* h = open(&connector, "bad\xff", 443, 100, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_NE(h, nullptr);
  close(&connector, h);
  EXPECT_EQ(seen.hosts.back(), "");  // not UTF-8: empty
  EXPECT_EQ(open(nullptr, "relay", 443, 100, 0, "", 0, "", ""), nullptr);
}

TEST(TlsWrapper, BadArgumentsAreAnsweredNotFollowed) {
  std::uint8_t b[4] = {};
  EXPECT_EQ(send(nullptr, nullptr, b, 4), 0);
  // The two calls report failure differently: send answers 0, while recv answers -1 because its 0
  // means a time-out.
  EXPECT_EQ(recv(nullptr, nullptr, b, 4, 10), -1);
  Seen seen;
  EchoConnector connector(seen);
  void* h = open(&connector, "relay", 443, 100, 0, "", 0, "", "");
  EXPECT_EQ(send(&connector, h, nullptr, 4), 0);
  EXPECT_EQ(send(&connector, h, b, -1), 0);
  EXPECT_EQ(recv(&connector, h, b, -1, 10), -1);
  // Nothing was sent, so the raised 1 ms time-out ends in 0 and not in an error.
  EXPECT_EQ(recv(&connector, h, b, 4, -5), 0);
  EXPECT_EQ(seen.timeouts.back(), std::chrono::milliseconds(1));
  close(&connector, nullptr);
  close(&connector, h);
}

// A stream whose receive waits out its whole time-out.
class SlowStream final : public TlsStream {
 public:
  bool send_all(std::span<const std::uint8_t>) override {
    sends_after_recv = recv_done;
    return true;
  }
  RecvOutcome recv_exact(std::span<std::uint8_t>, std::chrono::milliseconds timeout) override {
    recv_started = true;
    std::this_thread::sleep_for(timeout);
    recv_done = true;
    return RecvOutcome::timed_out;
  }
  // Atomic because the sending thread polls it without holding the tunnel's mutex.
  // sends_after_recv can be a plain bool, as the test's main thread both writes and reads it.
  std::atomic<bool> recv_started{false};
  std::atomic<bool> recv_done{false};
  bool sends_after_recv = false;
};

TEST(TlsWrapper, ConcurrentSendWaitsForTheReceiveOnItsTunnel) {
  auto* tunnel = new Tunnel();
  auto* stream = new SlowStream();
  // The tunnel owns the stream from here; the raw pointer stays good only until close deletes the
  // tunnel.
  tunnel->stream.reset(stream);
  std::uint8_t b[4] = {};
  std::thread receiver([&] { EXPECT_EQ(recv(nullptr, tunnel, b, 4, 200), 0); });
  while (!stream->recv_started) std::this_thread::yield();
  // The receiver is now inside recv_exact and holds the tunnel's mutex for 200 ms, so this send
  // must block until recv_done is set.
  EXPECT_EQ(send(nullptr, tunnel, b, 4), 1);
  receiver.join();
  EXPECT_TRUE(stream->sends_after_recv);
  close(nullptr, tunnel);
}

TEST(TlsWrapper, AnInstalledConnectorCarriesTurnLinks) {
  Seen seen;
  ASSERT_TRUE(set_tls_provider(EchoConnector(seen)).ok());
  std::string error;
  auto link = ice::make_turn_tls_link("relay.test", 5349, 2000, error);
  ASSERT_TRUE(link) << error;
  // A TURN ChannelData message: channel 0x4000, length 2, two bytes of data. Over a stream it is
  // padded to a multiple of four, so 6 bytes become 8.
  const std::uint8_t channel_data[] = {0x40, 0x00, 0x00, 0x02, 0xAB, 0xCD};
  ASSERT_TRUE(link->send(channel_data, sizeof channel_data));
  EXPECT_EQ(seen.written.size(), 8u);  // padded on the stream
  std::uint8_t buf[64];
  EXPECT_EQ(link->recv(buf, sizeof buf, 50), 8);
  // The last data byte, at offset 4 + 1; the two bytes after it are padding.
  EXPECT_EQ(buf[5], 0xCD);
  EXPECT_EQ(seen.streams_alive, 1);
  link.reset();
  EXPECT_EQ(seen.streams_alive, 0);
  // The installed connector is kept for good and still refers to the local seen, so the provider
  // has to be cleared before this test returns.
  qn_set_tls_provider(nullptr);
}

}  // namespace
}  // namespace qn::tls
