// Two engines through the C interface's wrapper alone, each in a home of
// the NAT lab: gather through the lab's STUN/TURN server with the trickle
// callback, trade lines and credentials, check until a pair is selected,
// and hold a 10-second call over ICE with speech both ways. Once with host
// pairs (routed homes) and once relay only (masquerading homes). Also the
// wrapper's own rules: time-outs, proxy kinds, refusals before gathering.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/call/testing/call_lab.h"
#include "engine/ice/testing/nat_lab.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"
#include "engine_binding/ice.h"
#include "engine_binding/identity.h"

namespace qn::ice {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Side {
  identity::Identity id = identity::Identity::generate().value();
  std::unique_ptr<Ice> ice;
  std::vector<std::string> trickled;
  std::string ufrag, password;
};

// Gathers both sides in their homes and trades what each learnt.
void gather_and_trade(const testing::NatLab& lab, Side (&side)[2], bool relay_only) {
  for (int s = 0; s < 2; ++s) {
    auto made = Ice::create();
    ASSERT_TRUE(made.ok());
    side[s].ice = std::make_unique<Ice>(std::move(made).value());
    Ice& ice = *side[s].ice;
    ASSERT_TRUE(ice.set_servers(lab.uri("stun") + "\n" + lab.uri("turn")).ok());
    ASSERT_TRUE(ice.set_turn_credentials(testing::kTurnUser, testing::kTurnPassword).ok());
    ASSERT_TRUE(ice.set_controlling(s == 0).ok());
    ASSERT_TRUE(ice.set_relay_only(relay_only).ok());
    bool gathered = false;
    ASSERT_TRUE(lab.in_home(s, [&] {
      gathered = ice.gather(std::chrono::seconds(3),
                            [&](const Gathered& g) {
                              side[s].trickled.emplace_back(g.candidate);
                              side[s].ufrag = g.ufrag;
                              side[s].password = g.password;
                            })
                     .ok();
    }));
    ASSERT_TRUE(gathered);
    EXPECT_EQ(side[s].trickled, ice.candidates());
    EXPECT_EQ(side[s].ufrag, ice.local_ufrag());
    EXPECT_EQ(side[s].password, ice.local_password());
  }
  for (int s = 0; s < 2; ++s) {
    const Side& other = side[1 - s];
    ASSERT_TRUE(side[s].ice->set_remote_credentials(other.ufrag, other.password).ok());
    for (const std::string& line : other.trickled) {
      ASSERT_TRUE(side[s].ice->add_remote_candidate(line).ok()) << line;
    }
  }
}

void check_until_selected(Side (&side)[2]) {
  const auto start = Clock::now();
  std::thread t[2];
  for (int s = 0; s < 2; ++s) {
    t[s] = std::thread([&, s] {
      while (Clock::now() - start < std::chrono::seconds(10)) {
        auto r = side[s].ice->check(milliseconds(50));
        if (!r.ok() || r.value()) return;
      }
    });
  }
  for (auto& th : t) th.join();
  ASSERT_TRUE(side[0].ice->connected() && side[1].ice->connected());
  std::printf("candidates traded to selected pair: %.1f ms (%s)\n", ms_since(start),
              side[0].ice->selected().c_str());
}

// A 10-second call over the selected pairs, speech both ways.
void talk_over_ice(Side (&side)[2]) {
  const auto dial = Clock::now();
  std::shared_ptr<call::Call> calls[2];
  for (int s = 0; s < 2; ++s) {
    auto made =
        call::Call::over_ice(side[s].id, *side[s].ice, s == 0, side[1 - s].id.fingerprint());
    ASSERT_TRUE(made.ok()) << made.error();
    calls[s] = std::make_shared<call::Call>(std::move(made).value());
  }
  // The calls keep the agents: the handles may go now.
  for (Side& s : side) s.ice.reset();
  for (auto& c : calls) c->start();
  ASSERT_TRUE(net::testing::wait_for(
      [&] {
        return calls[0]->state() == call::CallState::InCall &&
               calls[1]->state() == call::CallState::InCall;
      },
      10000));
  std::printf("dial to in-call over ICE: %.1f ms\n", ms_since(dial));
  EXPECT_EQ(calls[0]->verification_words(), calls[1]->verification_words());

  const call::testing::Samples speech = call::testing::speech_16k();
  ASSERT_FALSE(speech.empty());
  std::vector<std::unique_ptr<call::testing::AudioSide>> audio;
  for (auto& c : calls) {
    c->set_wide_audio(true);
    c->set_high_allowed(false);
    audio.push_back(std::make_unique<call::testing::AudioSide>(
        speech,
        [c](const std::int16_t* f) {
          c->submit_capture_wide(std::span<const std::int16_t, 320>(f, 320));
        },
        [c](std::int16_t* f) {
          return c->fill_playback_wide(std::span<std::int16_t, 320>(f, 320));
        }));
  }
  {
    call::testing::RealTimePump pump({audio[0].get(), audio[1].get()});
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(calls[s]->state(), call::CallState::InCall);
    EXPECT_GT(calls[s]->counters().packets_received, 400);
    // The far side's speech, lined up window by window against the codecs
    // alone (as the UDP call test does): a loaded machine may starve a
    // window, so most of them must match.
    const call::testing::Samples said = audio[s]->captured();
    const call::testing::Samples heard = audio[1 - s]->played();
    const call::testing::Samples alone = call::testing::narrow_chain(said);
    const auto codec = call::testing::align(said, alone, 16000, 400);
    int windows = 0, close = 0;
    for (std::size_t from = 16000; from + 8000 <= 9 * 16000; from += 8000, ++windows) {
      const auto a = call::testing::align(said, heard, from, 8000, 8000);
      const double call_snr = call::testing::snr_db(said, heard, a.lag, from, from + 8000);
      const double codec_snr = call::testing::snr_db(said, alone, codec.lag, from, from + 8000);
      if (call_snr > codec_snr - 1.0) ++close;
    }
    std::printf("side %d -> %d: %d of %d windows as clear as the codecs alone\n", s, 1 - s, close,
                windows);
    EXPECT_GE(close, windows / 2);
  }
}

TEST(IceCall, HostPairsThroughTheWrapperAlone) {
  testing::NatLab lab;
  ASSERT_EQ(lab.start(false), "");
  Side side[2];
  gather_and_trade(lab, side, false);
  check_until_selected(side);
  EXPECT_EQ(side[0].ice->selected().rfind("host 198.19.1.2:", 0), 0u) << side[0].ice->selected();
  EXPECT_NE(side[0].ice->selected().find("->  host 198.19.2.2:"), std::string::npos);
  talk_over_ice(side);
}

TEST(IceCall, RelayOnlyThroughTheWrapperAlone) {
  testing::NatLab lab;
  ASSERT_EQ(lab.start(true), "");
  Side side[2];
  gather_and_trade(lab, side, true);
  for (const Side& s : side) {
    for (const std::string& line : s.trickled)
      EXPECT_NE(line.find(" typ relay"), std::string::npos);
  }
  check_until_selected(side);
  EXPECT_EQ(side[0].ice->selected().rfind("relay 198.18.0.1:", 0), 0u) << side[0].ice->selected();
  talk_over_ice(side);
}

TEST(IceBinding, WrapperRules) {
  EXPECT_EQ(to_timeout_ms(std::chrono::hours(24 * 30)), 2147483647);
  EXPECT_EQ(to_timeout_ms(std::chrono::nanoseconds(1999999)), 1);
  EXPECT_EQ(to_timeout_ms(std::chrono::seconds(-3)), 0);
  EXPECT_EQ(to_timeout_ms(std::chrono::nanoseconds::max()), 2147483647);
  auto made = Ice::create();
  ASSERT_TRUE(made.ok());
  Ice ice = std::move(made).value();
  // Kind 1 is SOCKS5 for the wrapper, 2 for the engine; 2 is out of range.
  EXPECT_TRUE(ice.set_proxy(Ice::kSocks5, "127.0.0.1", 1080, "", "").ok());
  EXPECT_TRUE(ice.set_proxy(Ice::kHttpConnect, "127.0.0.1", 8080, "u", "p").ok());
  EXPECT_EQ(ice.set_proxy(2, "127.0.0.1", 8080, "", "").error().code(), -1);
  EXPECT_EQ(ice.set_servers(std::string("stun:a\0b", 8)).error().code(), -1);
  EXPECT_EQ(ice.add_remote_candidate("garbage").error().code(), -1);
  EXPECT_EQ(ice.check(std::chrono::milliseconds(0)).error().code(), -8);
  EXPECT_FALSE(ice.connected());
  EXPECT_EQ(ice.selected(), "not connected");
  EXPECT_TRUE(ice.candidates().empty());
  auto id = identity::Identity::generate();
  ASSERT_TRUE(id.ok());
  auto call = call::Call::over_ice(id.value(), ice, true, std::nullopt);
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().code(), -8);
}

}  // namespace
}  // namespace qn::ice
