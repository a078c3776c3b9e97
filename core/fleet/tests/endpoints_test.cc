// The process's server list on a virtual clock: the cache file, adopting
// fetched lists by version, failure records that age out after a minute,
// and the refresh schedule (a day while a fresh list is held, else every
// 15 minutes).
#include "core/fleet/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files/atomic.h"
#include "core/files/read.h"
#include "core/fleet/testing/list_signer.h"
#include "core/rendezvous/deployment.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::fleet {
namespace {

using testing::ListSigner;

constexpr std::uint64_t kWallStart = 1766000000000;  // December 2025

const ListSigner& signer() {
  static const ListSigner s;
  return s;
}

std::vector<Endpoint> test_floor() {
  return {{"https://rv.example", "eu", std::nullopt, 1, 0},
          {"https://192.0.2.10:8443", "eu", std::string(64, 'b'), 2, 0},
          {"https://198.51.100.10:8443", "us", std::string(64, 'c'), 3, 0}};
}

std::vector<std::string> urls(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const Endpoint& e : list) out.push_back(e.url);
  return out;
}

class EndpointsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Endpoints> open(const std::string& key = signer().key()) {
    return Endpoints::open_with_floor(dir_.path(), clock_, test_floor(), {key}).value();
  }
  std::string file() { return files::read_whole(path_).bytes.value_or("<none>"); }
  void write_file(const std::string& text) { ASSERT_FALSE(files::write_atomically(path_, text)); }
  std::string list(std::int64_t version) {
    return signer().envelope(ListSigner::manifest(version, {"https://signed.example"}));
  }

  qn::net::testing::TempDir dir_;
  std::string path_ = dir_.path() + "/fleet.json";
  qn::net::VirtualClock mono_;
  std::shared_ptr<VirtualFleetClock> clock_ = std::make_shared<VirtualFleetClock>(mono_, kWallStart);
};

TEST_F(EndpointsTest, WithoutAFileTheFloorIsUsedInItsOrder) {
  auto e = open();
  EXPECT_EQ(e->all(), test_floor());
  EXPECT_EQ(e->current(), test_floor()[0]);
  EXPECT_EQ(e->version(), 0);
  EXPECT_EQ(file(), "<none>");  // nothing is written on opening
}

// The choice of server is never empty: a floor without a server, or with
// one that cannot be contacted, is refused where it is built.
TEST_F(EndpointsTest, AnEmptyOrClearTextFloorIsRefused) {
  auto empty = Endpoints::open_with_floor(dir_.path(), clock_, {}, {signer().key()});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "the built-in server list is empty");
  std::vector<Endpoint> mixed = test_floor();
  mixed[1].url = "http://192.0.2.10:8443";
  auto clear = Endpoints::open_with_floor(dir_.path(), clock_, mixed, {signer().key()});
  ASSERT_FALSE(clear.ok());
  EXPECT_EQ(clear.error(), rendezvous::kNotHttps);
}

TEST_F(EndpointsTest, AFileSignedWithAnotherKeyIsIgnored) {
  const ListSigner other;
  write_file(nlohmann::json{{"envelope", other.envelope(ListSigner::manifest(9, {"https://x.example"}))},
                            {"fetchedAt", kWallStart}}
                 .dump());
  auto e = open();
  EXPECT_EQ(e->version(), 0);
  EXPECT_EQ(e->all(), test_floor());
  EXPECT_TRUE(e->adopt(list(1)));
  EXPECT_EQ(e->version(), 1);
}

TEST_F(EndpointsTest, ListsAreAdoptedByVersionAndKeptInTheFile) {
  auto e = open();
  EXPECT_FALSE(e->adopt("{}"));
  EXPECT_FALSE(e->adopt(ListSigner().envelope(ListSigner::manifest(7, {"https://x.example"}))));
  EXPECT_EQ(file(), "<none>");

  const std::string v5 = list(5);
  ASSERT_TRUE(e->adopt(v5));
  EXPECT_EQ(file(), nlohmann::json({{"envelope", v5}, {"fetchedAt", 0}}).dump());
  // Both have priority 1: by URL.
  EXPECT_EQ(urls(e->all()), (std::vector<std::string>{"https://rv.example",
                                                      "https://signed.example",
                                                      "https://192.0.2.10:8443",
                                                      "https://198.51.100.10:8443"}));
  // An older list changes nothing, the same version is taken again.
  EXPECT_FALSE(e->adopt(list(4)));
  EXPECT_EQ(e->version(), 5);
  EXPECT_EQ(file(), nlohmann::json({{"envelope", v5}, {"fetchedAt", 0}}).dump());
  std::filesystem::remove(path_);
  EXPECT_TRUE(e->adopt(v5));
  EXPECT_EQ(file(), nlohmann::json({{"envelope", v5}, {"fetchedAt", 0}}).dump());

  e->fetched();
  EXPECT_EQ(file(), "{\"envelope\":" + nlohmann::json(v5).dump() +
                        ",\"fetchedAt\":" + std::to_string(kWallStart) + "}");
  // A new start reads both back.
  auto again = open();
  EXPECT_EQ(again->version(), 5);
  EXPECT_EQ(again->all(), e->all());
  EXPECT_FALSE(again->refresh_due());
}

TEST_F(EndpointsTest, TheFileAfterAFetchWithoutAListHoldsNull) {
  auto e = open();
  mono_.advance(1234);
  e->fetched();
  EXPECT_EQ(file(), "{\"envelope\":null,\"fetchedAt\":" + std::to_string(kWallStart + 1234) + "}");
}

TEST_F(EndpointsTest, DamagedFilesLeaveTheFloorAlone) {
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), std::string("{\"envelope\":5}"),
        std::string("\xFF\xFE"), std::string("{\"envelope\":\"{}\",\"fetchedAt\":1}")}) {
    write_file(text);
    auto e = open();
    EXPECT_EQ(e->version(), 0) << text;
    EXPECT_EQ(e->all(), test_floor()) << text;
  }
  // A fetch time that is not a non-negative integer reads as never: the
  // held list is then a day old at once.
  for (const std::string at : {"-5", "\"1\"", "1.5"}) {
    write_file("{\"envelope\":" + nlohmann::json(list(2)).dump() + ",\"fetchedAt\":" + at + "}");
    auto e = open();
    EXPECT_EQ(e->version(), 2) << at;
    EXPECT_TRUE(e->refresh_due()) << at;
  }
}

TEST_F(EndpointsTest, AFailedServerGoesLastForAMinute) {
  auto e = open();
  e->failed("https://rv.example");
  e->failed("https://not-in-the-list.example");
  const std::vector<std::string> moved = {"https://192.0.2.10:8443", "https://198.51.100.10:8443",
                                          "https://rv.example"};
  EXPECT_EQ(urls(e->all()), moved);
  EXPECT_EQ(e->current().url, "https://192.0.2.10:8443");
  mono_.advance(59999);
  EXPECT_EQ(urls(e->all()), moved);
  mono_.advance(1);
  EXPECT_EQ(e->all(), test_floor());

  // A new failure starts the minute again; a success ends it at once.
  e->failed("https://rv.example");
  mono_.advance(30000);
  e->failed("https://rv.example");
  mono_.advance(59999);
  EXPECT_EQ(urls(e->all()), moved);
  e->succeeded("https://rv.example");
  EXPECT_EQ(e->all(), test_floor());
}

TEST_F(EndpointsTest, ByUrlFindsTheExactEntryElseTheCurrentOne) {
  auto e = open();
  e->failed("https://198.51.100.10:8443");
  EXPECT_EQ(e->by_url("https://198.51.100.10:8443"), test_floor()[2]);
  EXPECT_EQ(e->by_url("https://198.51.100.10:8443/"), e->current());
  EXPECT_EQ(e->by_url(std::nullopt), e->current());
  e->failed("https://rv.example");
  EXPECT_EQ(e->by_url("https://elsewhere.example"), test_floor()[1]);
}

TEST_F(EndpointsTest, WithoutAListTheFetchIsTriedEveryQuarterHour) {
  auto e = open();
  EXPECT_TRUE(e->refresh_due());
  EXPECT_FALSE(e->refresh_due());
  mono_.advance(899999);
  EXPECT_FALSE(e->refresh_due());
  mono_.advance(1);
  EXPECT_TRUE(e->refresh_due());
  EXPECT_FALSE(e->refresh_due());
  // A list that arrives but is refused leaves the schedule as it is.
  EXPECT_FALSE(e->adopt(ListSigner().envelope(ListSigner::manifest(3, {"https://x.example"}))));
  e->fetched();
  mono_.advance(900000);
  EXPECT_TRUE(e->refresh_due());
}

TEST_F(EndpointsTest, AFreshListIsFetchedAgainAfterADay) {
  auto e = open();
  ASSERT_TRUE(e->refresh_due());
  ASSERT_TRUE(e->adopt(list(1)));
  e->fetched();
  mono_.advance(86399999);
  EXPECT_FALSE(e->refresh_due());
  mono_.advance(1);
  EXPECT_TRUE(e->refresh_due());
  // Past the day, the quarter-hour rule holds until a new fetch.
  mono_.advance(899999);
  EXPECT_FALSE(e->refresh_due());
  mono_.advance(1);
  EXPECT_TRUE(e->refresh_due());

  // A fetch time later than the wall clock counts as age 0.
  e->fetched();
  clock_->shift_wall(-5 * 86400000LL);
  mono_.advance(86400000);
  EXPECT_FALSE(e->refresh_due());
  clock_->shift_wall(5 * 86400000LL);
  EXPECT_TRUE(e->refresh_due());
}

}  // namespace
}  // namespace ostrelid::fleet
