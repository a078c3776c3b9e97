// Two real cores (test chat stacks) on a loopback rendezvous server, on
// real time: texts and places reach the other history by relay, and the
// sealing follows the cards the lookup gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/chat/auth.h"
#include "core/chat/envelope_text.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/crypto/base64.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chat::messenger {
namespace {

using namespace std::chrono_literals;
using qn::identity::Identity;
using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;
using testing::ChatStack;
using testing::ChatStackOptions;

// A text of `bytes` bytes in words, so that pieces end after a blank.
std::string words(std::size_t bytes) {
  // Each word takes 6 bytes with its blank, so for 2000 bytes the loop adds 334 words (2004 bytes)
  // and the resize below cuts the last one to "wo".
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += "word" + std::to_string(i % 10) + " ";
  out.resize(bytes);
  return out;
}

// Runs stacks A and B on one runtime against one server, each with its own folder under a shared
// temporary directory. The stacks are declared last, so they are destroyed before the server,
// directory and runtime they were opened with.
class TwoCores : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    a_ = open(dir_.path() + "/a");
    b_ = open(dir_.path() + "/b");
    // A fatal failure here or in the wait below makes gtest skip the test body but still call
    // TearDown, so the resets there must cope with null stacks.
    ASSERT_TRUE(a_ && b_);
    // Both cores must report themselves registered before a test sends.
    ASSERT_TRUE(qn::net::testing::wait_for(
        [&] { return rt_.block_on(a_->registered()) && rt_.block_on(b_->registered()); }, 20000));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  std::unique_ptr<ChatStack> open(const std::string& dir) {
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    return ChatStack::open(rt_, dir, options);
  }
  // The sealing test compares the count before and after a send, and takes the last entry as the
  // newest.
  std::vector<std::string> offers_to_b() { return testing::posts(*server_, b_->fingerprint().uri()); }
  // Opens a sealed item with B's identity: its version byte and message.
  std::pair<int, signal::SignalMessage> open_at_b(const std::string& sealed) {
    // The raw bytes serve only to read the leading version byte; open_sealed gets the base64 text
    // itself. The checks are EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value, so a failure falls through to -1 or an empty message.
    std::vector<std::uint8_t> raw;
    EXPECT_TRUE(qn::crypto::base64_decode(sealed, raw));
    auto text = b_->session().identity()->with(
        [&](const Identity& id) { return id.open_sealed(sealed); });
    EXPECT_TRUE(text);
    auto message = signal::SignalMessage::decode(text.value_or(""));
    EXPECT_TRUE(message);
    return {raw.empty() ? -1 : raw[0], message.value_or(signal::SignalMessage{})};
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_, b_;
};

TEST_F(TwoCores, ALongTextAndAPlaceArriveByRelayAsTheSameLines) {
  const std::string text = words(2000);
  auto sent = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), text, false));
  ASSERT_TRUE(sent);
  ASSERT_GE(sent->lines.size(), 3u);
  EXPECT_FALSE(sent->reason);
  std::string joined;
  // The pieces are joined with nothing between them, so a byte lost, added or moved by the split
  // shows up in the comparison.
  for (const auto& line : sent->lines) {
    EXPECT_EQ(line.status, Status::kSent);
    joined += line.text;
  }
  EXPECT_EQ(joined, text);

  // 90 and -180 are the ends of the latitude and longitude ranges, so this also checks that the
  // limits themselves are accepted.
  auto place = rt_.block_on(a_->messenger().send_location(b_->fingerprint(), 90, -180, false));
  ASSERT_TRUE(place);
  ASSERT_EQ(place->lines.size(), 1u);
  EXPECT_EQ(place->lines[0].status, Status::kSent);
  EXPECT_EQ(place->lines[0].kind, Kind::kLocation);

  // Three text pieces and the place would make n 4; the loop further down then compares indexes 0
  // to 2 and leaves the last line to the place checks.
  const std::size_t n = sent->lines.size() + 1;
  // The send can finish before B has stored the lines, so B's history is polled until the count
  // matches.
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return b_->lines(a_->fingerprint()).size() == n; },
                                         20000));
  const auto got = b_->lines(a_->fingerprint());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    EXPECT_EQ(got[i].id, sent->lines[i].id);
    EXPECT_EQ(got[i].text, sent->lines[i].text);
    EXPECT_FALSE(got[i].mine);
  }
  EXPECT_EQ(got.back().id, place->lines[0].id);
  EXPECT_EQ(got.back().kind, Kind::kLocation);
  EXPECT_EQ(got.back().text, envelope::place_text({90, -180}));
  // A's own lines stay in A's history under B's key.
  EXPECT_EQ(a_->lines(b_->fingerprint()).size(), n);
}

// The lookup decides the sealing: hybrid only with a valid PQ card, a pair
// MAC only with a valid DH card; B opens and applies every form.
TEST_F(TwoCores, TheCardsInTheLookupChooseSealingAndProof) {
  const std::string key = b_->session().identity()->with(
      [](const Identity& id) { return id.public_key(); });
  // Taking the cards from B's own identity gives the canned answers genuine signatures; what
  // varies between cases is which card is present.
  const auto [dh, pq] = b_->session().identity()->with([](const Identity& id) {
    return std::pair(auth::card_of(id), auth::pq_card_of(id));
  });
  auto canned = [&](bool with_dh, bool with_pq) {
    nlohmann::json body = {{"identity_key", key}};
    if (with_dh) body.update({{"dh_key", dh.key}, {"dh_signature", dh.signature}});
    if (with_pq) body.update({{"pq_key", pq.key}, {"pq_signature", pq.signature}});
    Fault f;
    f.kind = Fault::Kind::kCanned;
    f.status = 200;
    f.headers = "Content-Type: application/json\r\n";
    f.body = body.dump();
    return f;
  };
  // An empty lookup leaves the server's own answer in place. The version is the first sealed byte:
  // 2 with a PQ card, 1 without. pair_mac tells which proof the opened message must carry.
  struct Case {
    const char* name;
    std::optional<Fault> lookup;
    int version;
    bool pair_mac;
  };
  const Case cases[] = {
      {"B's own cards", std::nullopt, 2, true},
      {"no PQ card", canned(true, false), 1, true},
      {"no DH card", canned(false, true), 2, false},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults last beyond one case, so the previous canned lookup is removed before this case sets
    // its own or none.
    server_->clear_faults();
    if (c.lookup) server_->set_fault("lookup", *c.lookup);
    const std::size_t before = offers_to_b().size();
    auto sent = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), c.name, false));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->lines.size(), 1u);
    EXPECT_EQ(sent->lines[0].status, Status::kSent);
    const auto offers = offers_to_b();
    // Exactly one new post must have appeared, otherwise the last offer could not be tied to this
    // send.
    ASSERT_EQ(offers.size(), before + 1);
    const auto [version, message] = open_at_b(offers.back());
    EXPECT_EQ(version, c.version);
    // The two proofs exclude each other: ak and dh come together when the lookup had a DH card,
    // and sig stands in their place when it had none.
    EXPECT_EQ(message.ak.has_value(), c.pair_mac);
    EXPECT_EQ(message.dh.has_value(), c.pair_mac);
    EXPECT_EQ(message.sig.has_value(), !c.pair_mac);
    // B's history keeps the lines of earlier cases, so the awaited total goes 1, 2, 3 rather than
    // starting again.
    ++expected;
    ASSERT_TRUE(qn::net::testing::wait_for(
        [&] { return b_->lines(a_->fingerprint()).size() == expected; }, 20000));
    EXPECT_EQ(b_->lines(a_->fingerprint()).back().text, c.name);
  }
}

}  // namespace
}  // namespace ostrelid::chat::messenger
