// Two cores in processes of their own (tests/tools/chat_side_tool, through
// the facade) on a server that hands each item out once: the receiver is
// killed for real while texts arrive, then the sender while receipts come
// back, each started again on its folder. Every text must reach the
// receiver's history once, and every line of the sender's must end
// DELIVERED, then READ once the receiver opens the conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/side_process.h"
#include "core/chat/store.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::conversations {
namespace {

using chat::messenger::testing::SideOptions;
using chat::messenger::testing::SideProcess;
using qn::net::testing::wait_for;

constexpr int kWaitMs = 60000;

struct KillRun {
  int texts = 0;  // per phase
  int kills = 0;  // per phase
  int pace_ms = 0;
  unsigned seed = 1;
  bool report = false;
};

// fields: the tab-separated fields after a reply's first word.
std::vector<std::string> fields(const std::optional<std::string>& line) {
  std::vector<std::string> out;
  if (!line) return out;
  std::istringstream in(*line);
  std::string field;
  std::getline(in, field, '\t');
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

class Kills : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chat::messenger::testing::test_server("127.0.0.1", true);
    SideOptions facade{"", {}, {"facade"}};
    a_ = std::make_unique<SideProcess>(CHAT_SIDE_TOOL, dir_.path() + "/a", *server_, facade);
    b_ = std::make_unique<SideProcess>(CHAT_SIDE_TOOL, dir_.path() + "/b", *server_, facade);
    ASSERT_TRUE(a_->start() && b_->start());
    ASSERT_TRUE(a_->command("friend " + b_->hex()) && b_->command("friend " + a_->hex()));
  }

  // restart: killed, and started again on the same folder.
  static void restart(SideProcess& side) {
    side.kill();
    ASSERT_TRUE(side.start());
  }
  // statuses of A's lines; texts B holds from A, with their count.
  std::map<std::string, std::string> at_a() {
    std::map<std::string, std::string> out;
    for (const auto& f : fields(a_->ask("mine " + b_->hex(), "mine"))) {
      out[f.substr(0, f.find(' '))] = f.substr(f.find(' ') + 1);
    }
    return out;
  }
  std::map<std::string, int> at_b() {
    std::map<std::string, int> out;
    for (const auto& t : fields(b_->ask("texts " + a_->hex(), "texts"))) ++out[t];
    return out;
  }
  bool all_are(const std::string& status, std::size_t n) {
    const auto lines = at_a();
    return lines.size() == n && std::all_of(lines.begin(), lines.end(), [&](const auto& l) {
             return l.second == status;
           });
  }

  void play(const KillRun& run) {
    started_ = chat::wall_ms();
    std::mt19937 random(run.seed);
    std::vector<std::string> texts;
    for (int phase = 0; phase < 2; ++phase) {
      SideProcess& killed = phase == 0 ? *b_ : *a_;
      std::set<int> at;
      while (static_cast<int>(at.size()) < run.kills) at.insert(random() % run.texts);
      for (int i = 0; i < run.texts; ++i) {
        texts.push_back("text " + std::to_string(texts.size()));
        ASSERT_TRUE(a_->command("text " + b_->hex() + " " + texts.back()));
        if (run.pace_ms) std::this_thread::sleep_for(std::chrono::milliseconds(run.pace_ms));
        if (!at.contains(i)) continue;
        // At a random moment of the receiver's work on what came.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        if (run.report) {
          std::printf("figures: %s killed at +%lld ms\n", &killed == a_.get() ? "A" : "B",
                      static_cast<long long>(chat::wall_ms() - started_));
        }
        restart(killed);
        if (&killed == a_.get()) {
          ASSERT_TRUE(a_->command("resend start"));
        }
      }
    }
    if (run.report) {
      // What came without the timed passes, once things are quiet.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::size_t delivered_now = 0;
      for (const auto& [id, status] : at_a()) delivered_now += status == "DELIVERED";
      std::printf("figures: %zu texts; B holds %zu before the timed passes; A has %zu DELIVERED\n",
                  texts.size(), at_b().size(), delivered_now);
    }
    // The timed passes, their clock moved on: each line goes again once per
    // step of its backoff until its receipt comes.
    std::int64_t ahead = 0;
    int passes = 0;
    const bool delivered = wait_for(
        [&] {
          ahead += 600000;
          ++passes;
          a_->command("resend " + std::to_string(ahead));
          return wait_for([&] { return all_are("DELIVERED", texts.size()); }, 1000);
        },
        kWaitMs);
    const auto held = at_b();
    EXPECT_EQ(held.size(), texts.size());
    for (const auto& t : texts) EXPECT_EQ(held.count(t) ? held.at(t) : 0, 1) << t;
    ASSERT_TRUE(delivered) << "A's lines: " << fields(a_->ask("mine " + b_->hex(), "mine")).size();
    ASSERT_TRUE(b_->command("read " + a_->hex()));
    EXPECT_TRUE(wait_for([&] { return all_are("READ", texts.size()); }, kWaitMs));
    if (run.report) report(passes);
  }

  // report: the timed passes it took, and how long after A recorded a line
  // B stored it (both clocks are this machine's).
  void report(int passes) {
    auto times = [&](const std::string& side, const std::string& peer, bool mine) {
      std::map<std::string, std::int64_t> out;
      auto store = chat::store::ChatStore::open(dir_.path() + "/" + side + "/ostrelid.db");
      if (!store) return out;
      auto lines = store->load_latest(peer, 100000);
      if (!lines) return out;
      for (const auto& l : *lines) {
        if (l.mine == mine && l.kind == chat::Kind::kText) out[l.id] = l.at_ms;
        if (l.mine == mine) text_of_[l.id] = l.text;
      }
      return out;
    };
    const auto sent = times("a", b_->hex(), true);
    const auto stored = times("b", a_->hex(), false);
    std::vector<std::int64_t> lag;
    for (const auto& [id, at] : stored) {
      if (!sent.count(id)) continue;
      lag.push_back(at - sent.at(id));
      if (lag.back() > 1000) {
        std::printf("figures: slow: %s recorded at +%lld ms, stored %lld ms later\n",
                    text_of_[id].c_str(), static_cast<long long>(sent.at(id) - started_),
                    static_cast<long long>(lag.back()));
      }
    }
    std::sort(lag.begin(), lag.end());
    auto q = [&](double p) {
      return lag.empty() ? 0 : lag[std::min(lag.size() - 1, static_cast<std::size_t>(p * lag.size()))];
    };
    std::printf("figures: %d timed passes; A recorded to B stored, ms: p50 %lld p90 %lld max %lld "
                "(%zu lines)\n",
                passes, static_cast<long long>(q(0.5)), static_cast<long long>(q(0.9)),
                static_cast<long long>(lag.empty() ? 0 : lag.back()), lag.size());
  }

  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<SideProcess> a_, b_;
  std::int64_t started_ = 0;
  std::map<std::string, std::string> text_of_;
};

TEST_F(Kills, EveryTextArrivesOnceAndEveryLineIsDeliveredThenRead) {
  play(KillRun{16, 2, 0, 7});
}

// By hand, with its figures: 200 texts a phase at four a second, five kills
// each, the seed from OSTRELID_KILLS_SEED.
TEST_F(Kills, DISABLED_TwoHundredTextsFiveKillsEach) {
  const char* seed = std::getenv("OSTRELID_KILLS_SEED");
  play(KillRun{200, 5, 250, seed ? static_cast<unsigned>(std::atoi(seed)) : 1u, true});
}

}  // namespace
}  // namespace ostrelid::conversations
