// The TLS provider record as the engine uses it: installing and removing
// it, what open is handed, and that every handle is closed exactly once.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/ice/tls_link.h"
#include "engine/qn_api/qn_api.h"

namespace {

// A provider whose streams are in-memory queues; it records its calls.
struct Recorder {
  struct Handle {
    std::deque<std::uint8_t> inbound;
    std::string outbound;
  };
  struct Open {
    std::string host, proxy_host, user, password;
    std::uint16_t port = 0, proxy_port = 0;
    std::int32_t timeout_ms = 0, proxy_kind = -1;
  };
  std::vector<Open> opens;
  std::vector<Handle*> closed;
  // Owns the streams until the recorder goes, even after they are closed. Pointers in closed
  // therefore stay valid for comparison, and a second close would show up as a second entry
  // instead of touching freed memory.
  std::vector<std::unique_ptr<Handle>> handles;
  bool refuse = false;
};

void* rec_open(void* ctx, const char* host, uint16_t port, int32_t timeout_ms, int32_t kind,
               const char* proxy_host, uint16_t proxy_port, const char* user, const char* pass) {
  auto* r = static_cast<Recorder*>(ctx);
  // The values follow the field order of Open, not the parameter order: the strings, the two
  // ports, then timeout and kind. Null strings must not arrive here, since they are made into
  // std::string. The attempt is recorded before the refusal, so opens counts refused ones too.
  r->opens.push_back({host, proxy_host, user, pass, port, proxy_port, timeout_ms, kind});
  if (r->refuse) return nullptr;
  r->handles.push_back(std::make_unique<Recorder::Handle>());
  return r->handles.back().get();
}

int rec_send(void*, void* handle, const uint8_t* bytes, int32_t length) {
  static_cast<Recorder::Handle*>(handle)->outbound.append(reinterpret_cast<const char*>(bytes),
                                                          static_cast<std::size_t>(length));
  return 1;
}

// Delivers all of the requested bytes or none: with 20 queued, a request for 4 leaves 16, and a
// request for 21 returns 0 and consumes nothing. The timeout is ignored, so an empty queue answers
// at once.
int rec_recv(void*, void* handle, uint8_t* buffer, int32_t length, int32_t) {
  auto& in = static_cast<Recorder::Handle*>(handle)->inbound;
  if (in.size() < static_cast<std::size_t>(length)) return 0;
  for (int32_t i = 0; i < length; ++i, in.pop_front()) buffer[i] = in.front();
  return 1;
}

void rec_close(void* ctx, void* handle) {
  static_cast<Recorder*>(ctx)->closed.push_back(static_cast<Recorder::Handle*>(handle));
}

class TlsProviderTest : public ::testing::Test {
 protected:
  // The provider is set for the whole process and its context points to recorder_, a member of
  // this fixture. It must be removed before the fixture is destroyed, also after a failed ASSERT,
  // or a later test could open a link through a dead recorder.
  void TearDown() override { qn_set_tls_provider(nullptr); }

  // The recorder must outlive every link opened through the record, because its address is the
  // context that each callback casts back.
  qn_tls_provider record(Recorder& r, bool with_close = true) {
    return {&r, rec_open, rec_send, rec_recv, with_close ? rec_close : nullptr};
  }

  // The caller owns the link; a test that ignores the result destroys it at the end of that
  // statement, while the entry in opens remains.
  static std::unique_ptr<qn::net::Transport> link(const qn::net::ProxyConfig& proxy = {}) {
    std::string error;
    auto l = qn::ice::make_turn_tls_link("relay.test", 5349, 1500, error, proxy);
    EXPECT_TRUE(l) << error;
    return l;
  }

  Recorder recorder_;
};

// Bytes 2 and 3 are the STUN length field. Zero there means that the message is its 20-byte header
// alone, the size recv returns below; the 12 bytes not listed are zero.
const std::uint8_t kStun[20] = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};

TEST_F(TlsProviderTest, OpenGetsTheDestinationAndTheProxy) {
  const qn_tls_provider r = record(recorder_);
  ASSERT_EQ(qn_set_tls_provider(&r), QN_OK);
  EXPECT_TRUE(qn::ice::tls_available());
  link(qn::net::ProxyConfig{qn::net::kProxySocks5, "proxy.test", 1080, "u", "p"});
  link(qn::net::ProxyConfig{qn::net::kProxySocks5, "", 1080, "u", "p"});
  link(qn::net::ProxyConfig{7, "proxy.test", 1080, "", ""});
  ASSERT_EQ(recorder_.opens.size(), 3u);
  // opens keeps the order of the link calls: 0 is the full proxy, 1 the one with an empty host, 2
  // the one with kind 7.
  const Recorder::Open& first = recorder_.opens[0];
  EXPECT_EQ(first.host, "relay.test");
  EXPECT_EQ(first.port, 5349);
  EXPECT_EQ(first.timeout_ms, 1500);
  EXPECT_EQ(first.proxy_kind, 2);
  EXPECT_EQ(first.proxy_host, "proxy.test");
  EXPECT_EQ(first.proxy_port, 1080);
  EXPECT_EQ(first.user, "u");
  EXPECT_EQ(first.password, "p");
  EXPECT_EQ(recorder_.opens[1].proxy_kind, 0);  // no host: no proxy
  EXPECT_EQ(recorder_.opens[2].proxy_kind, 0);  // a kind the record does not know
}

TEST_F(TlsProviderTest, StreamsCarryMessagesAndCloseOnce) {
  const qn_tls_provider r = record(recorder_);
  ASSERT_EQ(qn_set_tls_provider(&r), QN_OK);
  auto l = link();
  ASSERT_TRUE(l);
  EXPECT_STREQ(l->name(), "turn/tls");
  ASSERT_TRUE(l->send(kStun, sizeof kStun));
  Recorder::Handle* h = recorder_.handles.back().get();
  EXPECT_EQ(h->outbound, std::string(reinterpret_cast<const char*>(kStun), sizeof kStun));
  std::uint8_t buf[64];
  // Nothing is queued yet, and that must read as no message, not as an error.
  EXPECT_EQ(l->recv(buf, sizeof buf, 10), 0);
  h->inbound.assign(kStun, kStun + sizeof kStun);
  EXPECT_EQ(l->recv(buf, sizeof buf, 10), 20);
  l.reset();
  // Comparing with a vector of one element checks both which handle was closed and that it
  // happened once.
  EXPECT_EQ(recorder_.closed, std::vector<Recorder::Handle*>{h});
}

TEST_F(TlsProviderTest, ARefusedOpenHasItsText) {
  recorder_.refuse = true;
  const qn_tls_provider r = record(recorder_);
  ASSERT_EQ(qn_set_tls_provider(&r), QN_OK);
  std::string error;
  // A null handle from open must give no link, with an error text different from the one for a
  // missing provider.
  EXPECT_FALSE(qn::ice::make_turn_tls_link("relay.test", 5349, 1000, error));
  EXPECT_EQ(error, "the platform could not open a TLS connection");
}

TEST_F(TlsProviderTest, AnIncompleteRecordChangesNothing) {
  const qn_tls_provider r = record(recorder_);
  ASSERT_EQ(qn_set_tls_provider(&r), QN_OK);
  Recorder other;
  qn_tls_provider bad = record(other);
  // One missing function is enough for a refusal, and the earlier record must stay in force: the
  // next link is opened through recorder_, not through other.
  bad.recv = nullptr;
  EXPECT_EQ(qn_set_tls_provider(&bad), QN_ERR_INVALID_ARGUMENT);
  link();
  EXPECT_EQ(recorder_.opens.size(), 1u);
  EXPECT_TRUE(other.opens.empty());
}

// Unlike recv, close may be null. The link then goes away without telling the provider, and here
// the recorder frees the stream itself.
TEST_F(TlsProviderTest, WithoutCloseHandlesAreLeftToTheProvider) {
  const qn_tls_provider r = record(recorder_, false);
  ASSERT_EQ(qn_set_tls_provider(&r), QN_OK);
  auto l = link();
  l.reset();
  EXPECT_TRUE(recorder_.closed.empty());
}

TEST_F(TlsProviderTest, RemovingTheProviderLeavesOpenLinksWorking) {
  const qn_tls_provider r = record(recorder_);
  ASSERT_EQ(qn_set_tls_provider(&r), QN_OK);
  auto l = link();
  ASSERT_EQ(qn_set_tls_provider(nullptr), QN_OK);
  EXPECT_FALSE(qn::ice::tls_available());
  std::string error;
  EXPECT_FALSE(qn::ice::make_turn_tls_link("relay.test", 5349, 1000, error));
  EXPECT_EQ(error, "no TLS provider is installed on this platform");
  // The link was opened before the removal, so sending and closing must still reach the provider's
  // functions although new links are refused.
  EXPECT_TRUE(l->send(kStun, sizeof kStun));
  l.reset();
  EXPECT_EQ(recorder_.closed.size(), 1u);
}

}  // namespace
