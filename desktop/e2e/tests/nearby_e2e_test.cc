// Two programs on one local network and no server: each in a network
// namespace of its own, the two joined by a veth pair, each namespace with
// a private system bus and a confined mDNS responder. They find each other
// by the beacon and DNS-SD, and one calls the other directly, speech going
// both ways through devices of its own on one headless sound server. One
// test: every start of a program pair costs seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/testing/speech_lab.h"
#include "desktop/nearby/testing/avahi_lab.h"

namespace ostrelid::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSlow = 60000;

bool wait_until(const std::function<bool()>& condition, int ms = kSlow) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

long long ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Whether a list of nearby peers (the page's shape) holds key with name.
bool lists(const json& views, const std::string& key, const json& name) {
  if (!views.is_array()) return false;
  for (const auto& v : views) {
    if (v.value("key", "") == key) return v["name"] == name && v["blocked"] == false;
  }
  return false;
}

class NearbyPrograms : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    ASSERT_TRUE(lab.ok()) << lab.error;
    ASSERT_TRUE(lab.a.start_avahi()) << lab.a.avahi_log();
    ASSERT_TRUE(lab.b.start_avahi()) << lab.b.avahi_log();
    ASSERT_TRUE(sound.ok()) << sound.error() << sound.logs();
    for (const char* sink : {"a_mic", "a_spk", "b_mic", "b_spk"}) ASSERT_TRUE(sound.add_sink(sink));
    // A server list that names nothing reachable: nothing here needs one.
    const std::string deployment = unreachable_deployment(desktop->root());
    a = std::make_unique<Program>(
        *desktop, "a", nearby_env("a", deployment, sound.pulse_server(), lab.a.bus_address()),
        lab.a.ns().name());
    b = std::make_unique<Program>(
        *desktop, "b", nearby_env("b", deployment, sound.pulse_server(), lab.b.bus_address()),
        lab.b.ns().name());
    ASSERT_TRUE(a->ready() && b->ready());
    for (const Program* p : {a.get(), b.get()}) {
      std::ofstream(p->home() + "/.asoundrc") << "pcm.!default pulse\nctl.!default pulse\n";
    }
  }
  void TearDown() override {
    b.reset();
    a.reset();
  }

  nearby::testing::Lab lab;
  media::testing::PipewireLab sound;
  std::unique_ptr<Program> a, b;
};

TEST_F(NearbyPrograms, FindEachOtherAndTalkDirectly) {
  ASSERT_TRUE(a->start(OSTRELID_BINARY, kSlow)) << a->log();
  ASSERT_TRUE(b->start(OSTRELID_BINARY, kSlow)) << b->log();
  WebDriver& pa = a->page();
  WebDriver& pb = b->page();

  // A's page is told of B, unnamed until B is a contact; B's list has A
  // (B may have seen A before its page listened).
  const auto told = [](WebDriver& page, const std::string& key, std::size_t from = 0) {
    const auto all = page.events("nearby-change");
    for (std::size_t i = from; i < all.size(); ++i) {
      if (lists(all[i], key, nullptr)) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return told(pa, b->key()); }))
      << json(pa.events("nearby-change")).dump() << a->log() << b->log();
  ASSERT_TRUE(wait_until([&] { return lists(pb.post("nearby_list")["body"], a->key(), nullptr); }))
      << pb.post("nearby_list").dump();
  // Both means found the other: DNS-SD resolves each side's service too.
  const auto has = [](const std::string& browsed, const char* address) {
    return browsed.find(std::string(address) + ";7001;") != std::string::npos;
  };
  EXPECT_TRUE(wait_until([&] { return has(lab.a.browse(), "198.18.47.2"); }, 10000))
      << lab.a.browse();
  EXPECT_TRUE(wait_until([&] { return has(lab.b.browse(), "198.18.47.1"); }, 10000))
      << lab.b.browse();
  // A's responder lists A's own service (so the browse went through), not
  // B's.
  const auto a_alone = [&] {
    const std::string browsed = lab.a.browse();
    // A's own service may resolve to a link-local IPv6 address of its host
    // (seen once), so it is known by its host name.
    const bool own = has(browsed, "198.18.47.1") ||
                     browsed.find(";peer-a.local;") != std::string::npos;
    return own && !has(browsed, "198.18.47.2") &&
           browsed.find(";peer-b.local;") == std::string::npos;
  };

  // B turns invisible: its page is told once of an empty list, A's of B's
  // going, and B's service is gone; visible again, each page is told of
  // the other. means: how they find each other meanwhile.
  const auto set_visible = [](WebDriver& page, bool on) {
    json record = page.post("settings_get")["body"];
    record["visibleOnWifi"] = on;
    return page.post("settings_set", {{"next", record}})["status"] == 200;
  };
  const auto hide_and_show = [&](const char* means) {
    const std::size_t seen_b = pb.events("nearby-change").size();
    ASSERT_TRUE(set_visible(pb, false));
    ASSERT_TRUE(wait_until(
        [&] {
          const auto all = pa.events("nearby-change");
          return !all.empty() && all.back() == json::array();
        },
        20000))
        << means << json(pa.events("nearby-change")).dump();
    EXPECT_TRUE(wait_until(a_alone, 10000)) << means << lab.a.browse();
    const auto hidden = pb.events("nearby-change");
    ASSERT_EQ(hidden.size(), seen_b + 1) << means << json(hidden).dump();
    EXPECT_EQ(hidden.back(), json::array()) << means;

    const std::size_t from_a = pa.events("nearby-change").size(), from_b = hidden.size();
    const auto listening = Clock::now();
    ASSERT_TRUE(set_visible(pb, true));
    long long told_a = -1, told_b = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          if (told_a < 0 && told(pa, b->key(), from_a)) told_a = ms_since(listening);
          if (told_b < 0 && told(pb, a->key(), from_b)) told_b = ms_since(listening);
          return told_a >= 0 && told_b >= 0;
        },
        20000))
        << means << json(pa.events("nearby-change")).dump()
        << json(pb.events("nearby-change")).dump();
    std::printf("%s: nearby-change after B turned visible: A %lld ms, B %lld ms\n", means, told_a,
                told_b);
  };
  hide_and_show("beacon and DNS-SD");
  if (HasFatalFailure()) return;

  // B's responder stops: the beacon alone, and A's browse never has B.
  lab.b.stop_avahi();
  hide_and_show("beacon alone");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(a_alone()) << lab.a.browse();

  // The responder back and every beacon dropped on arrival: DNS-SD alone.
  ASSERT_TRUE(lab.b.start_avahi()) << lab.b.avahi_log();
  for (auto* host : {&lab.a, &lab.b}) ASSERT_TRUE(host->nft(nearby::testing::kDrop7788));
  hide_and_show("DNS-SD alone");
  if (HasFatalFailure()) return;
  for (auto* host : {&lab.a, &lab.b}) {
    std::string table;
    ASSERT_TRUE(nearby::testing::run_text(
        "ip netns exec " + host->ns().name() + " nft list table inet beacon", &table));
    EXPECT_EQ(table.find("counter packets 0 "), std::string::npos) << table;
  }

  // Once B is A's contact, A's list names B.
  ASSERT_EQ(pa.post("add_contact", {{"link", b->link()}, {"name", "Bo"}})["status"], 200);
  json listed = pa.post("nearby_list");
  ASSERT_EQ(listed["status"], 200) << listed.dump();
  EXPECT_TRUE(lists(listed["body"], b->key(), "Bo")) << listed.dump();
  EXPECT_TRUE(lists(pb.post("nearby_list")["body"], a->key(), nullptr));

  // Speech into each microphone from here on; each speaker is recorded.
  const auto speech = qn::call::testing::speech_16k(), other = qn::call::testing::other_speech_16k();
  ASSERT_GT(speech.size(), 16000u);
  ASSERT_GT(other.size(), 16000u);
  media::testing::Ear a_ear("a_spk_monitor"), b_ear("b_spk_monitor");
  media::testing::Mouth a_mouth("a_mic", speech, 0), b_mouth("b_mic", other, 0);

  // B waits for a nearby call; A's call reaches it straight, no ringing.
  const auto phase_of = [](WebDriver& p) { return p.post("call_view")["body"]; };
  ASSERT_EQ(pb.post("call_wait")["status"], 200);
  ASSERT_TRUE(wait_until([&] { return phase_of(pb)["phase"] == "waiting"; }, 10000))
      << phase_of(pb).dump();
  const auto dialled = Clock::now();
  json called = pa.post("call_nearby", {{"key", b->key()}});
  ASSERT_EQ(called["status"], 200) << called.dump();
  EXPECT_EQ(called["body"], nullptr);
  json view_a, view_b;
  ASSERT_TRUE(wait_until([&] {
    view_a = phase_of(pa);
    view_b = phase_of(pb);
    return view_a["phase"] == "active" && view_b["phase"] == "active";
  })) << view_a.dump()
      << view_b.dump() << a->log() << b->log();
  std::printf("call_nearby to both active: %lld ms\n", ms_since(dialled));
  EXPECT_EQ(view_a["key"], b->key());
  EXPECT_EQ(view_b["key"], a->key());
  EXPECT_EQ(view_a["audioProblem"], "") << view_a.dump();
  EXPECT_EQ(view_b["audioProblem"], "") << view_b.dump();
  for (const auto& v : pb.events("call-state")) EXPECT_NE(v.value("phase", ""), "ringing");

  // Each hears the other's speech: the best half second of the last three
  // said (the call may start narrow and climb; a loaded machine glitches).
  const auto heard = [](media::testing::Mouth& mouth, media::testing::Ear& ear) {
    const auto said = mouth.said();
    const std::size_t recent = 3 * 16000;
    return media::testing::heard_as_said(said, ear.heard(),
                                         said.size() > recent ? said.size() - recent : 0, 8000);
  };
  qn::call::testing::Alignment to_b, to_a;
  wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        to_b = heard(a_mouth, b_ear);
        to_a = heard(b_mouth, a_ear);
        return to_b.snr_db > 4.0 && to_a.snr_db > 4.0;
      },
      20000);
  std::printf("A to B: lag %lld samples, %.1f dB; B to A: lag %lld samples, %.1f dB\n",
              static_cast<long long>(to_b.lag), to_b.snr_db, static_cast<long long>(to_a.lag),
              to_a.snr_db);
  EXPECT_GT(to_b.snr_db, 4.0);
  EXPECT_GT(to_a.snr_db, 4.0);
  // B's level over two seconds of the call: the speech may have been judged
  // before B's speaker played that long.
  ASSERT_TRUE(wait_until([&] { return b_ear.size() >= 48000; }, 10000)) << b_ear.size();
  const double speaking = media::testing::rms(b_ear.heard(), b_ear.size() - 32000, b_ear.size());
  ASSERT_GT(speaking, 0.0);

  // A mutes: B's speaker falls silent.
  json muted = pa.post("call_mute", {{"muted", true}});
  ASSERT_EQ(muted["status"], 200) << muted.dump();
  EXPECT_EQ(muted["body"], true);
  const std::size_t muted_at = b_ear.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const double silent = media::testing::rms(b_ear.heard(), muted_at + 24000, muted_at + 40000);
  EXPECT_LT(silent, speaking / 30) << silent << " against " << speaking;

  // A asks to save data.
  json quality = pa.post("call_set_quality", {{"hd", false}});
  ASSERT_EQ(quality["status"], 200) << quality.dump();
  EXPECT_EQ(quality["body"], json({{"choice", "data_saver"}, {"label", "saving_data"}}));

  // A hangs up: both calls end.
  ASSERT_EQ(pa.post("call_hangup")["status"], 200);
  EXPECT_TRUE(wait_until(
      [&] { return phase_of(pa)["phase"] != "active" && phase_of(pb)["phase"] != "active"; },
      20000))
      << phase_of(pa).dump() << phase_of(pb).dump();
}

}  // namespace
}  // namespace ostrelid::e2e
