// What the relay makes of each server behaviour, on the runtime's virtual
// time (a request holds the clock, so only the retry pauses move it): the
// reason, each line's status, whether the server entry is marked failed,
// how many posts reached it and how long the pauses took.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::chat::messenger {
namespace {

using namespace std::chrono_literals;
using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;
using testing::ChatStack;
using testing::ChatStackOptions;

constexpr std::uint64_t kWall = 1766000000000;

Fault fault(Fault::Kind kind, int status = 0, std::size_t pass_first = 0) {
  Fault f;
  f.kind = kind;
  f.status = status;
  f.pass_first = pass_first;
  return f;
}

class RelayOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    ChatStackOptions options;
    // A second entry that nothing answers: a failed first entry sorts
    // behind it.
    options.servers = {testing::entry(*server_, 1),
                       testing::entry("https://127.0.0.1:1", server_->pin(), 2)};
    options.tasks = false;
    options.rendezvous.timeouts.connect = 500ms;
    options.rendezvous.timeouts.request = 500ms;
    options.fleet_clock = std::make_shared<fleet::VirtualFleetClock>(clock_, kWall);
    a_ = ChatStack::open(rt_, dir_.path() + "/a", options);
    b_ = ChatStack::open(rt_, dir_.path() + "/b", options);
    ASSERT_TRUE(a_ && b_);
    rt_.block_on(b_->register_everywhere());
  }
  void TearDown() override {
    server_->release_stalls();
    a_.reset();
    b_.reset();
  }
  std::size_t offers() { return testing::posts(*server_).size(); }
  bool marked_failed() { return a_->messenger().endpoints()->current().url != server_->base_url(); }

  qn::net::VirtualClock clock_;
  runtime::Runtime rt_{clock_};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_, b_;
};

TEST_F(RelayOutcomes, EachServerBehaviourEndsAsTheTableSays) {
  struct Case {
    const char* name;
    std::string path;
    Fault fault;
    std::size_t pieces;
    std::optional<SendError> reason;
    std::size_t sent;  // leading lines SENT, the rest FAILED
    bool marked_failed;
    std::size_t posts;
    std::uint64_t paused_ms;
  };
  using K = Fault::Kind;
  const Case cases[] = {
      {"eight one at a time", "", {}, 8, std::nullopt, 8, false, 8, 0},
      {"lookup 404", "lookup", fault(K::kStatus, 404), 2, SendError::kNotRegistered, 0, false, 0, 0},
      {"lookup 500", "lookup", fault(K::kStatus, 500), 2, SendError::kUnreachable, 0, true, 0, 0},
      {"lookup stalls", "lookup", fault(K::kStall), 1, SendError::kUnreachable, 0, true, 0, 0},
      {"lookup dropped", "lookup", fault(K::kDrop), 1, SendError::kUnreachable, 0, true, 0, 0},
      {"another key", "lookup", fault(K::kWrongKey), 2, SendError::kNotTheirKey, 0, false, 0, 0},
      {"every post fails", "offer", fault(K::kStatus, 500), 1, SendError::kUnreachable, 0, false,
       3, 900},
      {"item 2 fails thrice", "offer", fault(K::kStatus, 503, 2), 8, std::nullopt, 2, false, 5,
       900},
      {"nine as six then three", "", {}, 9, std::nullopt, 9, false, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_faults();
    server_->release_stalls();
    a_->messenger().endpoints()->succeeded(server_->base_url());
    if (!c.path.empty()) server_->set_fault(c.path, c.fault);
    const std::size_t posted = offers();
    const std::uint64_t t0 = clock_.now_ms();
    // Pieces of exactly 864 bytes each.
    auto sent = rt_.block_on(a_->messenger().send_text_as(
        b_->fingerprint(), std::string(c.pieces * 864, 'x'), false));
    ASSERT_TRUE(sent);
    EXPECT_EQ(clock_.now_ms() - t0, c.paused_ms);
    EXPECT_EQ(sent->reason, c.reason);
    ASSERT_EQ(sent->lines.size(), c.pieces);
    for (std::size_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(sent->lines[i].status, i < c.sent ? Status::kSent : Status::kFailed) << i;
    }
    // The history holds what Sent says.
    const auto stored = a_->lines(b_->fingerprint());
    for (std::size_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(stored[stored.size() - c.pieces + i].status, sent->lines[i].status);
    }
    EXPECT_EQ(marked_failed(), c.marked_failed);
    EXPECT_EQ(offers() - posted, c.posts);
    if (std::string(c.name) == "eight one at a time") {
      EXPECT_EQ(server_->peak_in_flight("offer"), 1u);
    }
  }
  // Posts of a window run together, six at most.
  EXPECT_LE(server_->peak_in_flight("offer"), 6u);
  EXPECT_TRUE(a_->messenger().sending()->empty());
}

// Ids that the test chooses: the first collides with a line of another
// conversation, so the history refuses that piece's line.
class ScriptedIds final : public qn::crypto::RandomSource {
 public:
  bool fill(std::uint8_t* out, std::size_t len) override {
    std::fill(out, out + len, next_++);
    return true;
  }

 private:
  std::uint8_t next_ = 1;
};

TEST_F(RelayOutcomes, EachLineIsJudgedByItsOwnText) {
  ChatLine elsewhere = ChatLine::make("0101010101010101", true, "elsewhere", 1000);
  ASSERT_TRUE(a_->messenger().history()->record(std::string(64, '9'), elsewhere, false));
  ScriptedIds ids;
  a_->messenger().use_ids_from(ids);
  // Three pieces, the first line refused; the server takes two items.
  server_->set_fault("offer", fault(Fault::Kind::kStatus, 503, 2));
  auto sent = rt_.block_on(
      a_->messenger().send_text_as(b_->fingerprint(), std::string(3 * 864, 'x'), false));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->lines.size(), 2u);
  EXPECT_EQ(sent->lines[0].id, "0202020202020202");
  EXPECT_EQ(sent->lines[0].status, Status::kSent);  // its text was item 1, taken
  EXPECT_EQ(sent->lines[1].id, "0303030303030303");
  EXPECT_EQ(sent->lines[1].status, Status::kFailed);  // its text was item 2, refused
  EXPECT_EQ(offers(), 2u + 3u);
}

TEST_F(RelayOutcomes, NothingToSendIsEmptyAndRecordsNothing) {
  const std::size_t requests = server_->requests();
  for (const char* text : {"", "   ", " \t\n "}) {
    auto r = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), text, false));
    ASSERT_FALSE(r) << '"' << text << '"';
    EXPECT_TRUE(r.error().is_empty());
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> places[] = {
      {nan, 0}, {0, nan}, {inf, 0}, {0, -inf}, {90.000001, 0}, {-90.000001, 0}, {0, 180.000001}};
  for (auto [lat, lon] : places) {
    auto r = rt_.block_on(a_->messenger().send_location(b_->fingerprint(), lat, lon, false));
    ASSERT_FALSE(r) << lat << "," << lon;
    EXPECT_TRUE(r.error().is_empty());
  }
  EXPECT_TRUE(a_->lines(b_->fingerprint()).empty());
  EXPECT_EQ(server_->requests(), requests);
}

TEST_F(RelayOutcomes, AnEmptyListContactsNoServer) {
  const std::size_t requests = server_->requests();
  auto n = rt_.block_on(a_->messenger().send(b_->fingerprint(), {}, true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(server_->requests(), requests);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
