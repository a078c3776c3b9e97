// The identity session state: one opening per process, its 20 s wait on
// virtual time, and the failure's two text forms.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/runtime/notifier.h"
#include "core/session/testing/memory_keystore.h"
#include "desktop/core/people.h"
#include "engine/net/clock.h"

namespace ostrelid::people {
namespace {

using runtime::Task;

// Checks the two text forms of a People failure from a table, then drives People::session()
// against an opening step that the test holds back. The Gate carries that step's release, its
// start count and its result, and the fixture's virtual clock decides how much of a caller's wait
// has passed. Callers are spawned first, then time is advanced or the gate is notified, and the
// answers, the kept session and the start count are compared.
TEST(PeopleFailure, JsonAndDebugText) {
  struct Case {
    Failure failure;
    std::string json;
    std::string debug;
  } cases[] = {
      {Failure::keystore_silent(), R"({"kind":"KeystoreSilent"})", "KeystoreSilent"},
      {Failure::not_saved("disk \"full\"\n"), R"({"kind":"NotSaved","detail":"disk \"full\"\n"})",
       R"(NotSaved("disk \"full\"\n"))"},
      {Failure::no_identity("a\\b"), R"({"kind":"NoIdentity","detail":"a\\b"})",
       R"(NoIdentity("a\\b"))"},
      {Failure::of(Failure::Kind::kWrongCode), R"({"kind":"WrongCode"})", "WrongCode"},
  };
  // The dumped text is compared, not parsed values, so the order of the keys is pinned too: kind
  // before detail.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_json(c.failure).dump(), c.json);
    EXPECT_EQ(debug_text(c.failure), c.debug);
  }
}

// An opening step the test releases: it waits on the runtime, not on a
// blocking thread, so virtual time runs while it waits.
struct Gate {
  runtime::Notifier open;
  std::atomic<int> started{0};
  // Read only after the release, so a test may set it while the opening is already waiting.
  Opened outcome = qn::fail(std::string("not set"));
};

People::OpenStep gated(std::shared_ptr<Gate> gate) {
  return [gate](runtime::Runtime&, std::string) -> Task<Opened> {
    // Counted before the wait, so it tells openings begun, even those that never finish.
    ++gate->started;
    co_await gate->open.notified();
    co_return gate->outcome;
  };
}

std::shared_ptr<session::Session> memory_session(const std::string& dir) {
  auto opened = session::Session::open(
      dir, session::KeystoreSealer("app.ostrelid.test", "identity-vault",
                                   std::make_shared<session::testing::MemoryKeystore>()));
  return opened ? opened.value() : nullptr;
}

using Answer = qn::Result<std::shared_ptr<session::Session>, Failure>;

// out stays empty until the call answers, which tells a caller still waiting from one that got a
// failure. Both references must outlive the task.
Task<void> ask(People& people, std::optional<Answer>& out) { out = co_await people.session(); }

class PeopleWait : public ::testing::Test {
 protected:
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("people-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                        .string();
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Declared before rt, which is built on it, and so destroyed after it.
  qn::net::VirtualClock clock;
  runtime::Runtime rt{clock};
};

TEST_F(PeopleWait, SilentKeyringAfter20sThenTheSameOpeningServesTheNextCaller) {
  auto gate = std::make_shared<Gate>();
  People people(dir, rt, gated(gate));
  std::optional<Answer> failed;
  auto first = rt.spawn(ask(people, failed));
  // One millisecond short of the 20 s limit; the next advance lands on 20000 ms exactly.
  rt.advance(std::chrono::milliseconds(19999));
  EXPECT_FALSE(first.finished());
  rt.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(first.finished());
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error(), Failure::keystore_silent());
  EXPECT_EQ(people.opened(), nullptr);

  // The keyring answers: the next caller gets the session of the opening
  // that was already running; none started again.
  auto session = memory_session(dir);
  ASSERT_TRUE(session);
  // Must be set before notify(), since the step returns whatever is here when it wakes.
  gate->outcome = session;
  std::optional<Answer> second;
  auto waiting = rt.spawn(ask(people, second));
  // The opening is now 25 s old, but this caller is only 5 s into its own wait.
  rt.advance(std::chrono::milliseconds(5000));
  gate->open.notify();
  auto got = rt.block_on(people.session());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), session);
  EXPECT_EQ(gate->started.load(), 1);
  EXPECT_EQ(people.opened(), session);
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(second->value(), session);
}

TEST_F(PeopleWait, TwoCallersAtOnceShareOneOpeningAndAFailureStays) {
  auto gate = std::make_shared<Gate>();
  gate->outcome = qn::fail(std::string("the vault is damaged"));
  People people(dir, rt, gated(gate));
  auto a = rt.spawn(people.session());
  auto b = rt.spawn(people.session());
  rt.advance(std::chrono::milliseconds(100));
  gate->open.notify();
  rt.run_until_idle();
  // The gate is already spent, so these repeats can only get the kept failure; the start count
  // below stays at 1.
  for (int i = 0; i < 3; ++i) {
    auto again = rt.block_on(people.session());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), Failure::no_identity("the vault is damaged"));
  }
  EXPECT_TRUE(a.finished());
  EXPECT_TRUE(b.finished());
  EXPECT_EQ(gate->started.load(), 1);
}

}  // namespace
}  // namespace ostrelid::people
