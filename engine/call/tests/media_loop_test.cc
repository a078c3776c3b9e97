// The media loop against a scripted peer: a test thread that runs the
// handshake itself and then sends hand-made sealed packets, so the call's
// dispatch and playout can be checked frame by frame against the codecs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/call/chat.h"
#include "engine/call/handshake.h"
#include "engine/call/testing/call_lab.h"
#include "engine/call/testing/sim_link.h"
#include "engine/call/video/packet_type.h"
#include "engine/call/voice_call.h"
#include "engine/codec/g722.h"
#include "engine/codec/lpc.h"
#include "engine/codec/resampler.h"
#include "engine/crypto/session_labels.h"

namespace qn::call {
namespace {

using net::PacketType;
using testing::SimLink;
using NarrowFrame = std::array<std::int16_t, 160>;
using WideFrame = std::array<std::int16_t, 320>;
using Bytes = std::vector<std::uint8_t>;

const crypto::RsaPrivateKey& peer_key(int which) {
  static crypto::RsaPrivateKey keys[2];
  static bool made = crypto::rsa_generate(1024, keys[0]) && crypto::rsa_generate(1024, keys[1]);
  EXPECT_TRUE(made);
  return keys[which];
}

struct Got {
  PacketType type;
  Bytes body;
  std::uint64_t at;
};

// The far side, driven by the test: handshakes as the caller, then seals
// what it is told to and records what the call sends.
class ScriptedPeer {
 public:
  ScriptedPeer(SimLink& link, std::unique_ptr<net::Transport> transport)
      : link_(link), transport_(std::move(transport)) {}

  bool handshake() {
    auto result = std::make_unique<HandshakeResult>();
    std::string error;
    HandshakeOptions options;
    options.clock = &link_;
    bool ok = perform_handshake(*transport_, crypto::Role::kCaller, peer_key(0), session_, *result,
                                error, options);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  void send(PacketType type, const Bytes& body) {
    Bytes out(body.size() + crypto::kSealOverhead);
    std::size_t n = session_.seal(static_cast<std::uint8_t>(type), body.data(), body.size(),
                                  out.data(), out.size());
    ASSERT_NE(n, 0u);
    transport_->send(out.data(), n);
  }
  // burn uses up one packet counter without sending: a packet lost on the way.
  void burn() { send_nothing(); }

  // wait receives for ms of the link's time.
  void wait(std::uint64_t ms) {
    const std::uint64_t end = link_.now_ms() + ms;
    std::uint8_t packet[kMaxDatagram], body[kMaxDatagram];
    for (std::uint64_t now = link_.now_ms(); now < end; now = link_.now_ms()) {
      int n = transport_->recv(packet, sizeof packet, static_cast<std::int32_t>(end - now));
      if (n <= 0) continue;
      raw.emplace_back(packet, packet + n);
      std::uint8_t type = 0;
      std::size_t length = 0;
      if (session_.open(packet, static_cast<std::size_t>(n), &type, body, sizeof body, &length)) {
        got.push_back({static_cast<PacketType>(type), Bytes(body, body + length), link_.now_ms()});
      }
    }
  }

  // goodbye: Bye, then wait for the call's.
  void goodbye() {
    send(PacketType::Bye, {});
    for (int i = 0; i < 20 && !saw(PacketType::Bye); ++i) wait(20);
  }

  bool saw(PacketType t) const {
    for (const Got& g : got) {
      if (g.type == t) return true;
    }
    return false;
  }

  crypto::Session& session() { return session_; }

  std::vector<Got> got;
  std::vector<Bytes> raw;  // every datagram, as it came

 private:
  void send_nothing() {
    std::uint8_t out[crypto::kSealOverhead];
    session_.seal(static_cast<std::uint8_t>(PacketType::Voice), nullptr, 0, out, sizeof out);
  }

  SimLink& link_;
  std::unique_ptr<net::Transport> transport_;
  crypto::Session session_;
};

// A VoiceCall (the callee) facing a ScriptedPeer on a SimLink, with both
// playback rings recorded every 20 ms.
struct Scene {
  SimLink link{SimLink::Options{11, 1}};
  VoiceCall call;
  std::vector<NarrowFrame> narrow_out;
  std::vector<WideFrame> wide_out;
  std::function<void()> on_tick;

  Scene(const VoiceCall::Config& config, bool wide_audio) {
    call.set_clock(&link);
    call.set_wide_audio(wide_audio);
    call.start(link.end(0), crypto::Role::kCallee, peer_key(1), config);
    link.go_virtual();
    link.every(link.now_ms(), 20, [this] {
      NarrowFrame n;
      while (call.playback_narrow().read(n.data())) narrow_out.push_back(n);
      WideFrame w;
      while (call.fill_playback_wide(w.data())) wide_out.push_back(w);
      if (on_tick) on_tick();
    });
  }

  // run plays the script and returns what the peer received.
  std::vector<Got> run(const std::function<void(ScriptedPeer&)>& script) {
    ScriptedPeer peer(link, link.end(1));
    std::thread t([this] {
      call.run();
      link.retire(0);
    });
    if (peer.handshake()) script(peer);
    link.retire(1);
    t.join();
    return peer.got;
  }
};

// Narrowband frames of the speech fixture.
std::vector<Bytes> narrow_frames(int count) {
  testing::Samples speech = testing::speech_16k();
  codec::Decimator d;
  codec::Encoder e;
  std::vector<Bytes> frames;
  std::int16_t narrow[160];
  for (int i = 0; i < count; ++i) {
    d.process(speech.data() + 320 * (i + 10), narrow, 160);
    Bytes f(codec::kFrameBytes);
    e.encode(narrow, f.data());
    frames.push_back(f);
  }
  return frames;
}

std::vector<Bytes> wide_frames(int count) {
  testing::Samples speech = testing::speech_16k();
  codec::WideEncoder e;
  std::vector<Bytes> frames;
  for (int i = 0; i < count; ++i) {
    Bytes f(codec::kWideFrameBytes);
    e.encode(speech.data() + 320 * (i + 10), f.data());
    frames.push_back(f);
  }
  return frames;
}

Bytes concat(const Bytes& a, const Bytes& b, std::size_t extra) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  out.resize(out.size() + extra, 0xEE);
  return out;
}

Bytes text_body(const char* text) {
  TextMessage m{1, 0, text};
  Bytes body(kTextHeaderBytes + std::strlen(text));
  EXPECT_EQ(m.encode(body.data(), body.size()), body.size());
  return body;
}

TEST(MediaLoop, NarrowDispatchEarlyPacketTwoFramePacketSkipsAndLosses) {
  auto f = narrow_frames(11);
  Scene scene(VoiceCall::Config{}, false);
  scene.run([&](ScriptedPeer& peer) {
    peer.send(PacketType::Voice, f[0]);  // reaches the callee while it lingers
    peer.wait(20);
    peer.send(PacketType::Voice, concat(f[1], f[2], 4));  // counter 1: frames 1 and 2
    peer.burn();                                          // counter 2: frame 2 already came
    peer.wait(40);
    peer.send(PacketType::Voice, f[3]);  // frame 3
    peer.wait(20);
    peer.send(PacketType::Text, text_body("hi"));  // frame 4 carries no speech
    for (int i = 5; i <= 9; ++i) {
      peer.wait(20);
      peer.send(PacketType::Voice, f[i]);
    }
    peer.burn();  // frame 10 lost
    peer.wait(20);
    peer.send(PacketType::Voice, f[10]);  // frame 11
    peer.wait(200);
    peer.goodbye();
  });
  EXPECT_EQ(scene.call.state(), CallState::Ended) << scene.call.error_text();
  EXPECT_EQ(scene.call.counters().packets_received, 11u);  // the early packet counted

  codec::Decoder d;
  std::vector<NarrowFrame> want(11);
  int k = 0;
  for (int i : {0, 1, 2, 3, 5, 6, 7, 8, 9}) d.decode(f[i].data(), want[k++].data());
  d.conceal(want[k++].data());
  d.decode(f[10].data(), want[k++].data());
  ASSERT_GE(scene.narrow_out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(scene.narrow_out[i], want[i]) << i;
  TextMessage m;
  ASSERT_TRUE(scene.call.next_text(&m));
  EXPECT_EQ(m.text, "hi");
}

TEST(MediaLoop, SwitchingPathDecodesBothModesAndDropsAShortWideFrame) {
  auto f = narrow_frames(1);
  auto w = wide_frames(8);
  Scene scene(VoiceCall::Config{}, true);
  scene.run([&](ScriptedPeer& peer) {
    peer.send(PacketType::Voice, f[0]);
    for (int i = 1; i <= 7; ++i) {
      peer.wait(20);
      Bytes frame = w[i];
      if (i == 4) frame.pop_back();  // 159 bytes: dropped, then concealed
      peer.send(PacketType::WideVoice, frame);
    }
    peer.wait(200);
    peer.goodbye();
  });
  EXPECT_EQ(scene.call.state(), CallState::Ended) << scene.call.error_text();

  codec::Decoder d;
  codec::Interpolator ip;
  codec::WideDecoder wd;
  std::vector<WideFrame> want(8);
  std::int16_t narrow[160];
  d.decode(f[0].data(), narrow);
  ip.process(narrow, want[0].data(), 160);
  for (int i = 1; i <= 7; ++i) {
    if (i == 4) {
      wd.conceal(want[i].data());
    } else {
      wd.decode(w[i].data(), want[i].data());
    }
  }
  ASSERT_GE(scene.wide_out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(scene.wide_out[i], want[i]) << i;
  // Reports go out on the switching path from the first tick.
  EXPECT_GE(scene.call.reports_sent(), 1u);
}

TEST(MediaLoop, ThreeFramesPerPacketTicksEverySixtyMsAndNeverSwitches) {
  VoiceCall::Config config;
  config.frames_per_packet = 3;
  Scene scene(config, true);
  testing::Samples speech = testing::speech_16k();
  std::size_t pos = 0;
  codec::Decimator decimator;
  scene.on_tick = [&] {
    std::int16_t narrow[160];
    decimator.process(speech.data() + pos, narrow, 160);
    pos = (pos + 320) % (speech.size() - 320);
    scene.call.capture_narrow().write(narrow);
  };
  auto f = narrow_frames(3);
  std::vector<Got> got = scene.run([&](ScriptedPeer& peer) {
    peer.send(PacketType::Voice, concat(concat(f[0], f[1], 0), f[2], 0));
    peer.wait(2000);
    peer.goodbye();
  });
  EXPECT_EQ(scene.call.state(), CallState::Ended) << scene.call.error_text();
  std::vector<std::uint64_t> times;
  for (const Got& g : got) {
    EXPECT_NE(g.type, PacketType::WideVoice);
    if (g.type == PacketType::QualityReport) {
      EXPECT_EQ(g.body.size(), 0u);  // no speech reports
    }
    if (g.type != PacketType::Voice) continue;
    EXPECT_EQ(g.body.size() % kNarrowFrameBytes, 0u);
    EXPECT_LE(g.body.size(), 3 * kNarrowFrameBytes);
    times.push_back(g.at);
  }
  ASSERT_GT(times.size(), 25u);
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 60u) << i;
  EXPECT_EQ(scene.call.reports_sent(), 0u);
  EXPECT_EQ(scene.call.send_mode(), 0);
  // The three frames of the first packet, then three a tick.
  EXPECT_GE(scene.narrow_out.size(), 3u);
  EXPECT_TRUE(scene.wide_out.empty());
}

TEST(MediaLoop, StartClampsFramesPerPacketAndLostTimeout) {
  struct Case {
    std::int32_t frames, lost, want_frames, want_lost;
  } cases[] = {{0, 500, 1, 1000}, {11, 2500, 10, 2500}, {-4, -1, 1, 1000}, {10, 1000, 10, 1000}};
  for (const Case& c : cases) {
    SimLink link(SimLink::Options{});
    VoiceCall call;
    VoiceCall::Config config;
    config.frames_per_packet = c.frames;
    config.lost_timeout_ms = c.lost;
    call.start(link.end(0), crypto::Role::kCaller, peer_key(0), config);
    EXPECT_EQ(call.state(), CallState::Started);
    EXPECT_EQ(call.config().frames_per_packet, c.want_frames);
    EXPECT_EQ(call.config().lost_timeout_ms, c.want_lost);
  }
}

TEST(MediaLoop, WideAudioSwitchedOnMidCallDropsOldCaptureAndReportsAtOnce) {
  Scene scene(VoiceCall::Config{}, false);
  std::uint64_t switch_at = 0;
  std::atomic<bool> switched{false};
  scene.on_tick = [&] {
    // Loud before the switch, silence after: the first frame sent tells which.
    std::int16_t frame[320];
    for (int i = 0; i < 320; ++i) frame[i] = switched ? 0 : ((i / 10) % 2 ? 12000 : -12000);
    scene.call.submit_capture_wide(frame);
  };
  auto f = narrow_frames(1);
  std::vector<Got> got = scene.run([&](ScriptedPeer& peer) {
    peer.send(PacketType::Voice, f[0]);
    peer.wait(1000);
    switch_at = scene.link.now_ms();
    switched = true;
    scene.call.set_wide_audio(true);
    peer.wait(500);
    peer.goodbye();
  });
  std::uint64_t first_voice = 0, first_report = 0;
  Bytes voice;
  for (const Got& g : got) {
    if (g.type == PacketType::Voice && first_voice == 0) first_voice = g.at, voice = g.body;
    if (g.type == PacketType::QualityReport && g.body.size() == 12 && first_report == 0) {
      first_report = g.at;
    }
  }
  EXPECT_GT(first_voice, switch_at);  // nothing was sent before the switch
  EXPECT_GT(first_report, switch_at);
  EXPECT_LE(first_report, switch_at + 21 + 1);  // at the next tick
  ASSERT_EQ(voice.size(), kNarrowFrameBytes);
  codec::Decoder d;
  std::int16_t pcm[160];
  d.decode(voice.data(), pcm);
  double energy = 0;
  for (std::int16_t v : pcm) energy += double(v) * v;
  EXPECT_LT(energy / 160, 100.0) << "a frame captured before the switch was sent";
}

// The call seals video under a child of its session derived with the pinned
// label, so a peer built from that label opens it; no other label does.
TEST(MediaLoop, VideoPacketsOpenUnderThePinnedVideoLabelOnly) {
  VoiceCall::Config config;
  config.pq_upgrade = false;  // a rekey would move both sessions on
  Scene scene(config, false);
  scene.call.set_video_capable(true);
  crypto::Session pinned, other;
  std::vector<Bytes> video;
  auto f = narrow_frames(1);
  scene.run([&](ScriptedPeer& peer) {
    peer.send(PacketType::Voice, f[0]);  // ends the callee's linger
    peer.wait(600);
    ASSERT_TRUE(peer.session().derive_child(crypto::kVideoSessionLabel, pinned));
    ASSERT_TRUE(peer.session().derive_child("qn-call-video-child", other));
    for (const Bytes& p : peer.raw) {
      if (p[0] == (net::kPacketTypeHighNibble | video::kPacketVideoControl)) video.push_back(p);
    }
    peer.goodbye();
  });
  ASSERT_FALSE(video.empty()) << "the call sent no video state";
  for (const Bytes& p : video) {
    std::uint8_t type = 0;
    std::size_t length = 0;
    Bytes body(p.size());
    EXPECT_FALSE(other.open(p.data(), p.size(), &type, body.data(), body.size(), &length));
    ASSERT_TRUE(pinned.open(p.data(), p.size(), &type, body.data(), body.size(), &length));
    EXPECT_EQ(type, video::kPacketVideoControl);
  }
}

}  // namespace
}  // namespace qn::call
