// The journal of taken mailbox items: what a new process finds of what the
// last one kept and did not finish.
#include <gtest/gtest.h>

#include <fstream>

#include "core/inbox/journal.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::inbox {
namespace {

rendezvous::Envelope item(const std::string& id, const std::string& payload) {
  return rendezvous::Envelope{payload, "qn://sender", id, 2000, "https://127.0.0.1:1"};
}

TEST(Journal, ANewProcessFindsWhatWasKeptAndNotDoneOldestFirst) {
  qn::net::testing::TempDir dir;
  const std::string folder = dir.path() + "/kept";
  std::string dropped;
  {
    auto journal = Journal::open(folder);
    ASSERT_TRUE(journal);
    EXPECT_FALSE(journal->keep(item("i1", "one"), 1000).empty());
    dropped = journal->keep(item("i2", "two"), 1001);
    // The same item read again lands on the same file; one without an id
    // gets its own.
    EXPECT_EQ(journal->keep(item("i3", "three"), 1002), journal->keep(item("i3", "three"), 1003));
    EXPECT_FALSE(journal->keep(item("", "four"), 1004).empty());
    EXPECT_FALSE(journal->keep(item("", "five"), 1005).empty());
    journal->done(dropped);
    EXPECT_EQ(journal->size(), 4u);
  }
  // A file cut short by a kill is dropped, not handed over.
  std::ofstream(folder + "/0000000000000000.item") << "{\"payload\":";

  auto later = Journal::open(folder);
  ASSERT_TRUE(later);
  const auto pending = later->pending(11000);
  std::vector<std::string> payloads;
  for (const auto& [ticket, e] : pending) payloads.push_back(e.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"one", "three", "four", "five"}));
  ASSERT_FALSE(pending.empty());
  // The time it waited kept counts into its age.
  EXPECT_EQ(pending[0].second.age_ms, 2000 + 10000);
  EXPECT_EQ(pending[0].second.id, "i1");
  EXPECT_EQ(pending[0].second.server, "https://127.0.0.1:1");
  EXPECT_EQ(later->size(), 4u);
  for (const auto& [ticket, e] : pending) later->done(ticket);
  EXPECT_TRUE(later->pending(12000).empty());
}

}  // namespace
}  // namespace ostrelid::inbox
