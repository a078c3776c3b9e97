// The TURN client against a scripted relay on virtual time: what a real
// server will not do on demand (486, challenges without realm or nonce,
// challenges in a row, silence), the retransmission schedule, and the
// message forms and size limits.
#include "engine/ice/turn_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/net/clock.h"

namespace qn::ice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The client's configuration and key_for share these three, so the scripted relay signs with the
// key the client expects.
constexpr const char* kUser = "scripted";
constexpr const char* kPassword = "secret";
constexpr const char* kRealm = "scripted.test";

// Family 4 gives 192.0.2.last; anything else gives 2001:db8::last, with only bytes 0 to 3 and 15
// written and the rest left as AddressBytes initialises them.
net::AddressBytes address(std::uint8_t family, std::uint8_t last, std::uint16_t port) {
  net::AddressBytes a;
  a.family = family;
  a.port = port;
  if (family == 4) {
    a.addr[0] = 192;
    a.addr[1] = 0;
    a.addr[2] = 2;
    a.addr[3] = last;
  } else {
    a.addr[0] = 0x20;
    a.addr[1] = 0x01;
    a.addr[2] = 0x0d;
    a.addr[3] = 0xb8;
    a.addr[15] = last;
  }
  return a;
}

const net::AddressBytes kRelayed = address(4, 10, 50000);
const net::AddressBytes kMapped = address(4, 20, 40000);
const net::AddressBytes kPeer = address(4, 30, 30000);
const net::AddressBytes kPeer6 = address(6, 40, 30001);

// The realm goes into the key along with the user and password, so another realm gives a key that
// the client's check must reject. The "bad integrity" case relies on this.
std::array<std::uint8_t, 16> key_for(const char* realm) {
  std::array<std::uint8_t, 16> key;
  stun_long_term_key(kUser, realm, kPassword, key.data());
  return key;
}

// One scripted answer: what the relay does with a request.
using Answer = std::function<std::vector<Bytes>(const StunReader& request)>;

// The relay's side of an in-memory link. A wait with nothing to deliver
// lets the whole time-out pass on the virtual clock.
struct Relay {
  struct Sent {
    // Virtual milliseconds at the moment of sending, from which the schedule test works out its
    // offsets.
    std::uint64_t at;
    Bytes bytes;
  };
  // The client under test is built on this same clock, so its deadlines and the link's waits
  // advance together and no test really sleeps.
  net::VirtualClock clock{0};
  std::vector<Sent> sent;
  // Datagrams the client has yet to read, oldest first. Tests may also fill it directly to deliver
  // something unasked.
  std::deque<Bytes> inbox;
  std::deque<Answer> answers;  // taken in turn by each request
};

class ScriptedLink final : public net::Transport {
 public:
  explicit ScriptedLink(Relay& relay) : relay_(relay) {}
  // Records the datagram, then runs the next scripted answer at once, so its replies are queued
  // before the client starts to wait. Only requests use up an answer: indications and channel data
  // leave the script alone, but a retransmitted request takes one like a new request. With the
  // script empty the relay stays silent.
  bool send(const std::uint8_t* bytes, std::size_t length) override {
    // A refused datagram is not recorded, so the size tests can count relay_.sent to see what
    // really went out.
    if (length < 4 || length > net::kMaxUdpDatagram) return false;
    relay_.sent.push_back({relay_.clock.now_ms(), Bytes(bytes, bytes + length)});
    StunReader r;
    if (StunReader::parse(bytes, length, r) && r.stun_class() == StunClass::request &&
        !relay_.answers.empty()) {
      Answer answer = std::move(relay_.answers.front());
      relay_.answers.pop_front();
      for (Bytes& b : answer(r)) relay_.inbox.push_back(std::move(b));
    }
    return true;
  }
  // Returns the datagram's size, 0 after a time-out, or -1 when the datagram does not fit. Time
  // passes only when the inbox is empty, so reading queued datagrams costs no virtual time.
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) override {
    if (relay_.inbox.empty()) {
      relay_.clock.sleep_ms(timeout_ms);
      return 0;
    }
    Bytes b = std::move(relay_.inbox.front());
    relay_.inbox.pop_front();
    // The datagram has already left the inbox, so one that is too large is lost and the next call
    // reads the one after it.
    if (b.size() > capacity) return -1;
    std::copy(b.begin(), b.end(), buffer);
    return static_cast<int>(b.size());
  }
  // The link presents itself as one that can lose datagrams, the kind on which a request has to be
  // repeated.
  bool reliable() const override { return false; }
  const char* name() const override { return "scripted"; }

 private:
  Relay& relay_;
};

void add_error(StunMessage& m, int code, const std::string& reason) {
  // ERROR-CODE holds two zero bytes, the hundreds, the remainder and then the reason: 486 is
  // stored as 4 and 86.
  Bytes v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  m.add_bytes(stun_attr::kErrorCode, v.data(), v.size());
}

// Answers of the scripted relay.
Answer error_answer(int code, const std::string& reason, const char* realm, const char* nonce) {
  // The closure copies reason but only the pointers realm and nonce, so those must point to
  // strings that outlive the script, as literals do. A null pointer leaves the attribute out while
  // "" adds an empty one, and code 0 leaves out ERROR-CODE. Echoing the request's method and
  // transaction id is what lets the client match the answer.
  return [=](const StunReader& req) {
    StunMessage m(StunClass::error, req.method(), req.transaction_id());
    if (code != 0) add_error(m, code, reason);
    if (realm != nullptr) m.add_string(stun_attr::kRealm, realm);
    if (nonce != nullptr) m.add_string(stun_attr::kNonce, nonce);
    return std::vector<Bytes>{m.bytes()};
  };
}

// Any code other than 401 gets the reason "Stale Nonce", so use this only for 401 and 438.
Answer challenge(const char* nonce = "nonce-1", int code = 401) {
  return error_answer(code, code == 401 ? "Unauthorized" : "Stale Nonce", kRealm, nonce);
}

// A success signed with the key of realm (none when realm is null).
Answer success(const char* realm = kRealm, bool relayed = true, std::uint32_t lifetime = 0) {
  // A lifetime of 0 means that no LIFETIME attribute is sent, not that zero seconds are granted.
  return [=](const StunReader& req) {
    StunMessage m(StunClass::success, req.method(), req.transaction_id());
    if (relayed) m.add_address(stun_attr::kXorRelayedAddress, kRelayed);
    if (relayed) m.add_address(stun_attr::kXorMappedAddress, kMapped);
    if (lifetime != 0) m.add_u32(stun_attr::kLifetime, lifetime);
    if (realm != nullptr) {
      const auto key = key_for(realm);
      // Added last, because MESSAGE-INTEGRITY covers only the attributes that come before it.
      m.add_message_integrity(key.data(), key.size());
    }
    return std::vector<Bytes>{m.bytes()};
  };
}

class TurnClientTest : public ::testing::Test {
 protected:
  // Each call hands the client a new link onto the same relay_, so recorded datagrams, queued ones
  // and unused answers carry over a reopening. With an empty realm the client has to learn it from
  // a challenge.
  bool open(const char* realm = "") {
    TurnClient::Config config;
    config.username = kUser;
    config.password = kPassword;
    config.realm = realm;
    std::string error;
    return client_.open(std::make_unique<ScriptedLink>(relay_), config, error);
  }

  void script(std::initializer_list<Answer> answers) {
    // Appends to the script, so answers left over from an earlier call are taken first.
    for (const Answer& a : answers) relay_.answers.push_back(a);
  }

  // Parses the i-th datagram sent since relay_.sent was last cleared. ASSERT macros cannot be used
  // in a function that returns a value, so a bad index is reported with EXPECT and yields an empty
  // reader instead of reading past the end.
  StunReader sent(std::size_t i) const {
    StunReader r;
    EXPECT_LT(i, relay_.sent.size());
    if (i < relay_.sent.size()) {
      StunReader::parse(relay_.sent[i].bytes.data(), relay_.sent[i].bytes.size(), r);
    }
    return r;
  }

  // allocated opens and allocates through one challenge.
  void allocated() {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(open());
    script({challenge(), success(kRealm, true, 600)});
    std::string error;
    ASSERT_TRUE(client_.allocate(1000, error)) << error;
    // Drops the two allocation requests, so that sent(0) is the first thing the test itself
    // causes.
    relay_.sent.clear();
  }

  // Must be declared before client_: the client is built on relay_.clock and its link refers to
  // relay_, and members are destroyed in reverse order, so the client goes first.
  Relay relay_;
  // A fixed seed makes the random values the same on every run.
  crypto::SeededRandom random_{7};
  TurnClient client_{relay_.clock, random_};
};

// Keeps the order in the message, so comparisons also check where each attribute stands.
std::vector<std::uint16_t> attribute_types(const StunReader& r) {
  std::vector<std::uint16_t> types;
  for (const auto& a : r.attributes()) types.push_back(a.type);
  return types;
}

// The credential is completed before the null link is tried, so each refusal has a single cause.
// Neither failed open may leave the client usable.
TEST_F(TurnClientTest, OpenWantsALinkAndACredential) {
  std::string error;
  TurnClient::Config config;
  config.username = kUser;
  EXPECT_FALSE(client_.open(std::make_unique<ScriptedLink>(relay_), config, error));
  EXPECT_EQ(error, "a relay needs a credential");
  config.password = kPassword;
  EXPECT_FALSE(client_.open(nullptr, config, error));
  EXPECT_EQ(error, "no link to the relay");
  EXPECT_FALSE(client_.is_open());
  EXPECT_FALSE(client_.allocate(100, error));
  EXPECT_EQ(error, "the relay link is closed");
}

// The first request goes out without credentials. The 401 supplies realm and nonce, and the second
// request repeats the same attributes under a new transaction id, with the credentials added and
// MESSAGE-INTEGRITY last.
TEST_F(TurnClientTest, AllocateAnswersTheChallengeAndChecksTheAnswer) {
  ASSERT_TRUE(open());
  script({challenge(), success(kRealm, true, 0)});
  std::string error;
  ASSERT_TRUE(client_.allocate(1000, error)) << error;
  ASSERT_EQ(relay_.sent.size(), 2u);
  namespace sa = stun_attr;
  const StunReader first = sent(0);
  EXPECT_EQ(first.method(), stun_method::kAllocate);
  EXPECT_EQ(attribute_types(first),
            (std::vector<std::uint16_t>{sa::kSoftware, sa::kRequestedTransport, sa::kLifetime}));
  const StunReader second = sent(1);
  EXPECT_EQ(
      attribute_types(second),
      (std::vector<std::uint16_t>{sa::kSoftware, sa::kRequestedTransport, sa::kLifetime,
                                  sa::kUsername, sa::kRealm, sa::kNonce, sa::kMessageIntegrity}));
  EXPECT_FALSE(first.transaction_id() == second.transaction_id());
  std::string software, nonce;
  std::uint32_t transport = 0, lifetime = 0;
  EXPECT_TRUE(second.string_value(sa::kSoftware, software));
  EXPECT_EQ(software, "qorelQorel");
  EXPECT_TRUE(second.u32_value(sa::kRequestedTransport, transport));
  // The protocol number fills the top byte and the other three are zero: 0x11 is 17, which is UDP.
  EXPECT_EQ(transport, 0x11000000u);
  EXPECT_TRUE(second.u32_value(sa::kLifetime, lifetime));
  EXPECT_EQ(lifetime, 600u);
  EXPECT_TRUE(second.string_value(sa::kNonce, nonce));
  EXPECT_EQ(nonce, "nonce-1");
  const auto key = key_for(kRealm);
  EXPECT_TRUE(second.check_integrity(key.data(), key.size()));
  EXPECT_TRUE(client_.relayed() == kRelayed);
  EXPECT_TRUE(client_.mapped() == kMapped);
  // The client then falls back on the 600 seconds it asked for.
  EXPECT_EQ(client_.granted(), 600u);  // no LIFETIME in the answer
  EXPECT_EQ(client_.realm(), kRealm);
}

// Signing needs the nonce as well as the realm, and only the server can supply a nonce, so the
// first request is unsigned even though the realm is known.
TEST_F(TurnClientTest, AConfiguredRealmStillWaitsForANonce) {
  ASSERT_TRUE(open(kRealm));
  script({challenge(), success()});
  std::string error;
  ASSERT_TRUE(client_.allocate(1000, error)) << error;
  EXPECT_FALSE(sent(0).has(stun_attr::kMessageIntegrity));
  EXPECT_TRUE(sent(1).has(stun_attr::kMessageIntegrity));
}

// One row of the table below: the relay's answers in order, the exact error text expected, and how
// many requests the client may send before it gives up.
struct Refusal {
  const char* name;
  std::vector<Answer> answers;
  const char* error;
  std::size_t requests;
};

// What a challenge means depends on the request it answers. A 401 to an unsigned request asks for
// credentials, while a 401 to a signed one rejects them. A 438 to a signed request earns one more
// try, so 401, 438, 438 ends after three requests.
TEST_F(TurnClientTest, RefusalsAndTheirTexts) {
  const Refusal cases[] = {
      {"486",
       {challenge(), error_answer(486, "Allocation Quota Reached", nullptr, nullptr)},
       "the relay refused the request (486 Allocation Quota Reached)",
       2},
      {"no realm",
       {error_answer(401, "Unauthorized", nullptr, "n")},
       "the relay challenged us without a realm",
       1},
      {"no nonce",
       {error_answer(401, "Unauthorized", kRealm, nullptr)},
       "the relay challenged us without a nonce",
       1},
      {"empty nonce",
       {error_answer(401, "Unauthorized", kRealm, "")},
       "the relay challenged us without a nonce",
       1},
      {"401 438 438",
       {challenge("a"), challenge("b", 438), challenge("c", 438)},
       "the relay kept challenging us",
       3},
      {"401 twice",
       {challenge(), error_answer(401, "Wrong Key", kRealm, "n2")},
       "the relay rejected the credential (401 Wrong Key)",
       2},
      {"no code",
       {error_answer(0, "", nullptr, nullptr)},
       "the relay refused the request without saying why",
       1},
      {"nothing relayed",
       {challenge(), success(kRealm, false)},
       "the relay allocated nothing we can be reached at",
       2},
      {"bad integrity",
       {challenge(), success("other.realm")},
       "the relay's response failed its integrity check",
       2},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.sent.clear();
    // Replaces the script instead of adding to it, so an answer one case did not use cannot reach
    // the next. The client is the same object throughout, reopened with an empty realm.
    relay_.answers.assign(c.answers.begin(), c.answers.end());
    ASSERT_TRUE(open());
    std::string error;
    EXPECT_FALSE(client_.allocate(1000, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(relay_.sent.size(), c.requests);
    EXPECT_FALSE(client_.allocated());
  }
}

// Request 0 is unsigned, request 1 carries "old" and is answered with 438, and request 2 must
// carry "new".
TEST_F(TurnClientTest, A438OnAnAuthenticatedRequestIsRetriedWithTheNewNonce) {
  ASSERT_TRUE(open());
  script({challenge("old"), challenge("new", 438), success()});
  std::string error;
  ASSERT_TRUE(client_.allocate(1000, error)) << error;
  std::string nonce;
  ASSERT_TRUE(sent(2).string_value(stun_attr::kNonce, nonce));
  EXPECT_EQ(nonce, "new");
}

// With no script the relay never answers. The gaps double from 250 ms: 250, 500, 1000 and 2000 put
// the sends at 250, 750, 1750 and 3750, and 4000 more gives 7750. Another 8000 would pass the
// 11000 ms deadline; the last send is expected at 10750, 250 ms before it.
TEST_F(TurnClientTest, RetransmitsOnTheScheduleUntilTheDeadline) {
  ASSERT_TRUE(open());
  for (const auto& [timeout, times] :
       {std::pair{4000, std::vector<std::uint64_t>{0, 250, 750, 1750, 3750}},
        std::pair{11000, std::vector<std::uint64_t>{0, 250, 750, 1750, 3750, 7750, 10750}}}) {
    relay_.sent.clear();
    // The clock is not reset between the two runs, so the second starts at 4000 and its times have
    // to be taken relative to this.
    const std::uint64_t start = relay_.clock.now_ms();
    std::string error;
    EXPECT_FALSE(client_.allocate(timeout, error));
    EXPECT_EQ(error, "no answer from the relay");
    // The call must use up its whole time-out, neither returning early nor overrunning.
    EXPECT_EQ(relay_.clock.now_ms() - start, static_cast<std::uint64_t>(timeout));
    std::vector<std::uint64_t> at;
    for (const auto& s : relay_.sent) at.push_back(s.at - start);
    EXPECT_EQ(at, times);
    // Every retransmission must repeat the first datagram byte for byte, transaction id included.
    for (const auto& s : relay_.sent) EXPECT_EQ(s.bytes, relay_.sent.front().bytes);
  }
}

// The first request draws three datagrams that must not end the wait: an indication with the right
// id, a success with another id, and an empty channel data frame. Reading them takes no virtual
// time, so the retransmission still goes out at 250 ms, and the next one at 750 would be past the
// 300 ms limit.
TEST_F(TurnClientTest, AnswersOfAnotherKindOrIdAreIgnored) {
  ASSERT_TRUE(open(kRealm));
  script({[](const StunReader& req) {
    StunMessage wrong_class(StunClass::indication, req.method(), req.transaction_id());
    StunMessage other_id(StunClass::success, req.method(), StunTransactionId{});
    other_id.add_address(stun_attr::kXorRelayedAddress, kPeer);
    return std::vector<Bytes>{wrong_class.bytes(), other_id.bytes(), Bytes{0x40, 0, 0, 0}};
  }});
  std::string error;
  EXPECT_FALSE(client_.allocate(300, error));
  EXPECT_EQ(error, "no answer from the relay");
  EXPECT_EQ(relay_.sent.size(), 2u);  // the first and one retransmission
}

// The second bind of kPeer succeeds without sending, so it uses no answer and the 403 is left for
// kPeer6. As the refused bind takes no number, the next try gets 0x4001.
TEST_F(TurnClientTest, ChannelsAreNumberedUpwardsAndBoundOnce) {
  allocated();
  script({success(), error_answer(403, "Forbidden", nullptr, nullptr), success()});
  std::string error;
  ASSERT_TRUE(client_.bind_channel(kPeer, 1000, error)) << error;
  EXPECT_TRUE(client_.bind_channel(kPeer, 1000, error));
  EXPECT_EQ(relay_.sent.size(), 1u);
  std::uint32_t number = 0;
  ASSERT_TRUE(sent(0).u32_value(stun_attr::kChannelNumber, number));
  // The channel number is in the upper 16 bits of the value and the lower 16 are zero, so this is
  // channel 0x4000.
  EXPECT_EQ(number, 0x40000000u);
  net::AddressBytes peer;
  ASSERT_TRUE(sent(0).address(stun_attr::kXorPeerAddress, peer));
  EXPECT_TRUE(peer == kPeer);
  // A refused bind uses up no number.
  EXPECT_FALSE(client_.bind_channel(kPeer6, 1000, error));
  EXPECT_EQ(error, "the relay refused the request (403 Forbidden)");
  ASSERT_TRUE(client_.bind_channel(kPeer6, 1000, error)) << error;
  std::uint16_t channel = 0;
  ASSERT_TRUE(client_.find_channel(kPeer6, channel));
  EXPECT_EQ(channel, 0x4001);
  EXPECT_FALSE(client_.bind_channel(net::AddressBytes{}, 1000, error));
  EXPECT_EQ(error, "no peer address to bind");
}

// The largest message is 1400 bytes. Channel data adds a 4-byte header, leaving 1396. An
// indication adds a 20-byte header, 12 bytes of IPv4 peer address and a 4-byte DATA header,
// leaving 1364; an IPv6 address takes 24 bytes instead of 12, leaving 1352. Each limit is tried
// exactly and one byte over.
TEST_F(TurnClientTest, DatagramSizesOnChannelsAndInIndications) {
  allocated();
  script({success()});
  std::string error;
  ASSERT_TRUE(client_.bind_channel(kPeer, 1000, error)) << error;
  relay_.sent.clear();
  const Bytes data(1400, 0x5a);
  EXPECT_TRUE(client_.send_to(kPeer, data.data(), 1396));
  EXPECT_FALSE(client_.send_to(kPeer, data.data(), 1397));
  ASSERT_EQ(relay_.sent.size(), 1u);
  EXPECT_EQ(relay_.sent[0].bytes.size(), 1400u);
  EXPECT_EQ(relay_.sent[0].bytes[0], 0x40);
  // The length field is big-endian and counts the data without its 4-byte header.
  EXPECT_EQ(relay_.sent[0].bytes[2] * 256 + relay_.sent[0].bytes[3], 1396);
  const net::AddressBytes unbound = address(4, 99, 1);
  EXPECT_TRUE(client_.send_to(unbound, data.data(), 1364));
  EXPECT_FALSE(client_.send_to(unbound, data.data(), 1365));
  EXPECT_TRUE(client_.send_to(kPeer6, data.data(), 1352));
  EXPECT_FALSE(client_.send_to(kPeer6, data.data(), 1353));
  // Index 1 is the indication to unbound, since the refused 1397-byte send recorded nothing.
  const StunReader indication = sent(1);
  EXPECT_EQ(indication.stun_class(), StunClass::indication);
  EXPECT_EQ(indication.method(), stun_method::kSend);
  EXPECT_EQ(attribute_types(indication),
            (std::vector<std::uint16_t>{stun_attr::kXorPeerAddress, stun_attr::kData}));
}

// Only 0x4000 is bound. One recv_from call has to pass over the first three datagrams and return
// the fourth, and the next call returns the 100-byte indication. The 200-byte one is dropped
// because it does not fit the 128-byte buffer.
TEST_F(TurnClientTest, RecvFromTakesBoundChannelsAndFittingDataOnly) {
  allocated();
  script({success()});
  std::string error;
  ASSERT_TRUE(client_.bind_channel(kPeer, 1000, error)) << error;
  auto data_indication = [](const net::AddressBytes& from, std::size_t len) {
    StunMessage m(StunClass::indication, stun_method::kData, StunTransactionId{{1, 2, 3}});
    m.add_address(stun_attr::kXorPeerAddress, from);
    const Bytes data(len, 0x33);
    m.add_bytes(stun_attr::kData, data.data(), data.size());
    return m.bytes();
  };
  relay_.inbox = {Bytes{0x40, 0x01, 0, 2, 9, 9},  // a channel nobody bound
                  data_indication(kPeer6, 200),   // larger than the buffer
                  Bytes{0x40, 0x00, 0, 9, 1, 2},  // shorter than it claims
                  Bytes{0x40, 0x00, 0, 3, 7, 8, 9, 0}, data_indication(kPeer6, 100)};
  std::uint8_t buf[128];
  net::AddressBytes from;
  ASSERT_EQ(client_.recv_from(from, buf, sizeof buf, 100), 3);
  EXPECT_TRUE(from == kPeer);
  EXPECT_EQ(buf[0], 7);
  ASSERT_EQ(client_.recv_from(from, buf, sizeof buf, 100), 100);
  EXPECT_TRUE(from == kPeer6);
  const std::uint64_t before = relay_.clock.now_ms();
  EXPECT_EQ(client_.recv_from(from, buf, sizeof buf, 100), 0);
  // With nothing queued, the call waits out exactly its time-out and returns 0.
  EXPECT_EQ(relay_.clock.now_ms() - before, 100u);
}

// request_refresh sends without waiting, so two refreshes can be outstanding at once. Their
// answers are put into the inbox by hand, each with its own request's transaction id, and
// recv_from handles them while looking for data. It returns 0 because neither is data from a peer.
TEST_F(TurnClientTest, AChallengeToTheLatestRefreshRenewsTheNonce) {
  allocated();
  client_.request_refresh();
  const StunReader older = sent(0);
  client_.request_refresh();
  const StunReader latest = sent(1);
  std::uint32_t lifetime = 0;
  ASSERT_TRUE(latest.u32_value(stun_attr::kLifetime, lifetime));
  EXPECT_EQ(lifetime, 600u);
  const StunReader stale[] = {older, latest};
  const char* nonces[] = {"ignored", "renewed"};
  for (int i = 0; i < 2; ++i) {
    // Calls the answer directly instead of scripting it, because the request it replies to was
    // sent earlier.
    for (Bytes& b : error_answer(438, "Stale Nonce", kRealm, nonces[i])(stale[i])) {
      relay_.inbox.push_back(b);
    }
  }
  std::uint8_t buf[64];
  net::AddressBytes from;
  EXPECT_EQ(client_.recv_from(from, buf, sizeof buf, 50), 0);
  EXPECT_EQ(client_.nonce(), "renewed");
  client_.request_refresh();
  std::string nonce;
  ASSERT_TRUE(sent(2).string_value(stun_attr::kNonce, nonce));
  EXPECT_EQ(nonce, "renewed");
}

// Requests 0 and 1 are permissions, 2 is the waited bind and 3 the rebind, which must keep the
// number 0x4000. All four have to be signed with the key learned during allocation.
TEST_F(TurnClientTest, UnwaitedRequestsCarryTheirAttributes) {
  allocated();
  client_.request_permission(kPeer);
  client_.request_channel_bind(kPeer6);  // no channel yet: a permission
  EXPECT_EQ(sent(0).method(), stun_method::kCreatePermission);
  EXPECT_EQ(sent(1).method(), stun_method::kCreatePermission);
  // Scripted only now, because either of the permission requests above would have taken the answer
  // meant for the bind.
  script({success()});
  std::string error;
  ASSERT_TRUE(client_.bind_channel(kPeer6, 1000, error)) << error;
  client_.request_channel_bind(kPeer6);
  const StunReader rebind = sent(3);
  EXPECT_EQ(rebind.method(), stun_method::kChannelBind);
  std::uint32_t number = 0;
  ASSERT_TRUE(rebind.u32_value(stun_attr::kChannelNumber, number));
  EXPECT_EQ(number, 0x40000000u);
  const auto key = key_for(kRealm);
  for (std::size_t i = 0; i < relay_.sent.size(); ++i) {
    EXPECT_TRUE(sent(i).check_integrity(key.data(), key.size())) << i;
  }
}

// An open link is not enough: without an allocation the three requests are dropped silently, and
// send_to reports failure.
TEST_F(TurnClientTest, NothingGoesOutUnwaitedBeforeAnAllocation) {
  ASSERT_TRUE(open(kRealm));
  client_.request_permission(kPeer);
  client_.request_refresh();
  client_.request_channel_bind(kPeer);
  const Bytes data(10, 1);
  EXPECT_FALSE(client_.send_to(kPeer, data.data(), data.size()));
  EXPECT_TRUE(relay_.sent.empty());
}

// Closing drops the nonce and the channels but keeps the realm learned from the challenge.
// Afterwards recv_from returns -1, a failure, rather than the 0 of a time-out.
TEST_F(TurnClientTest, CloseForgetsTheAllocationAndItsChannels) {
  allocated();
  script({success()});
  std::string error;
  ASSERT_TRUE(client_.bind_channel(kPeer, 1000, error)) << error;
  client_.close();
  const Bytes data(10, 1);
  std::uint8_t buf[16];
  net::AddressBytes from;
  EXPECT_FALSE(client_.send_to(kPeer, data.data(), data.size()));
  EXPECT_EQ(client_.recv_from(from, buf, sizeof buf, 10), -1);
  EXPECT_EQ(client_.realm(), kRealm);
  EXPECT_EQ(client_.nonce(), "");
  EXPECT_TRUE(client_.channels().empty());
  // Opened again, numbering starts over.
  ASSERT_TRUE(open(kRealm));
  // One answer each for the unsigned allocate, the signed one and the bind.
  script({challenge(), success(), success()});
  ASSERT_TRUE(client_.allocate(1000, error)) << error;
  ASSERT_TRUE(client_.bind_channel(kPeer, 1000, error)) << error;
  EXPECT_EQ(client_.channels().front().channel, 0x4000);
}

}  // namespace
}  // namespace qn::ice
