/*
 * Drives the call handshake end to end and piece by piece, with two engines in one process over
 * loopback UDP, a kernel socket pair or a simulated lossy link. In the end-to-end tests one side
 * usually runs on its own thread while the test thread runs the other, and each fills a Side that
 * is compared once the thread is joined. Sealed packets then go through both sessions to show that
 * the keys match and to end the callee's linger. The lower-level tests pin the message bytes, the
 * Hello checks and how exchange resends, ignores or gives up. Wrappers and scripted peers spoil
 * chosen messages, and shared hang-up flags end waits that would otherwise run to their timeout.
 */
#include "engine/call/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/call/handshake_labels.h"
#include "engine/call/testing/sim_link.h"
#include "engine/call/tests/handshake_support.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"
#include "engine/net/clock.h"
#include "engine/net/testing/lossy_transport.h"

namespace qn::call {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace qn::call::testing;
using net::testing::Fate;
using net::testing::Impairment;
using net::testing::LossyTransport;
using net::testing::match_first_byte;

using test::hex;

// What one party ends up with. The handshake thread writes it without a lock, so a test reads it
// only after joining that thread.
struct Side {
  crypto::Session session;
  HandshakeResult result;
  std::string error;
  bool ok = false;
};

// run_callee starts the callee's handshake on its own thread.
std::thread run_callee(net::Transport& t, int key, Side& side, HandshakeOptions opts = {}) {
  // The link and the Side are captured by reference and must outlive the join. The options are
  // copied, but the clock, cancel flag and fingerprint they point to still belong to the test.
  return std::thread([&t, key, &side, opts] {
    side.ok = perform_handshake(t, crypto::Role::kCallee, test_key(key), side.session, side.result,
                                side.error, opts);
  });
}

// Runs on the calling thread and returns when the handshake is over. The role can be overridden
// for a test that needs its own thread body around a callee.
void run_caller(net::Transport& t, int key, Side& side, HandshakeOptions opts = {},
                crypto::Role role = crypto::Role::kCaller) {
  side.ok = perform_handshake(t, role, test_key(key), side.session, side.result, side.error, opts);
}

// The buffer is sized for the text plus the sealing overhead, then cut to the length the session
// reports.
Bytes seal(crypto::Session& s, net::PacketType type, const std::string& text) {
  Bytes out(text.size() + crypto::kSealOverhead);
  out.resize(s.seal(static_cast<std::uint8_t>(type),
                    reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out.data(),
                    out.size()));
  return out;
}

// A refusal comes back as a marker string, so that tests can compare success and refusal with the
// same EXPECT_EQ.
std::string open(crypto::Session& s, const std::uint8_t* p, std::size_t n) {
  std::uint8_t type, out[kMaxDatagram];
  std::size_t len = 0;
  if (!s.open(p, n, &type, out, sizeof out, &len)) return "<refused>";
  return std::string(reinterpret_cast<char*>(out), len);
}

// Both sides proved each other and show the same words.
void expect_agreement(const Side& caller, int caller_key, const Side& callee, int callee_key) {
  // A failed ASSERT leaves only this helper, not the test that called it. It comes first so that
  // the results of a failed handshake are not compared.
  ASSERT_TRUE(caller.ok) << caller.error;
  ASSERT_TRUE(callee.ok) << callee.error;
  EXPECT_EQ(hex(caller.result.sas, 32), hex(callee.result.sas, 32));
  const std::string words = verification_words(caller.result.sas);
  EXPECT_EQ(words, verification_words(callee.result.sas));
  // Three spaces, so four words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 3) << words;
  // The fingerprints are crossed: the caller's result holds the callee's key, and the other way
  // round.
  EXPECT_EQ(hex(caller.result.peer_fingerprint, 32), fingerprint_of_key(callee_key).to_hex());
  EXPECT_EQ(hex(callee.result.peer_fingerprint, 32), fingerprint_of_key(caller_key).to_hex());
  EXPECT_EQ(caller.result.peer_key_bits, 2048);
  EXPECT_EQ(callee.result.peer_key_bits, 2048);
  EXPECT_FALSE(caller.result.peer_mismatch);
}

// A caller's Hello body with test key `key`, as the handshake builds it.
Bytes hello_body(std::uint8_t role, int key) {
  // Layout: role at 0, nonce at 1 to 32, key length at 33 and 34, key from 35, then a two-byte
  // length and the 32-byte ephemeral key. The offsets in HelloChecks rest on this.
  Bytes body{role};
  body.insert(body.end(), 32, 0x11);
  Bytes pub = test_key(key).public_key().serialize();
  append_u16_blob(body, pub.data(), pub.size());
  std::uint8_t eph[32];
  std::uint8_t secret[32];
  // The secret is dropped on return, so such a body can be checked or sent but cannot carry a
  // handshake to its end. The ephemeral key is made anew on each call, so a test that compares
  // bodies has to keep its copy.
  crypto::x25519_generate_secret(secret);
  crypto::x25519_public_from_secret(secret, eph);
  append_u16_blob(body, eph, 32);
  return body;
}

// The labels are spelled out because two engines of the same build would still agree with each
// other after a label changed; only the literals here catch that.
TEST(HandshakeLabelsTest, Pinned) {
  EXPECT_EQ(std::string(kFinishedLabel), "ostrelid call finished");
  EXPECT_EQ(std::string(kSasLabel), "ostrelid call sas");
  EXPECT_EQ(std::string(kAuthCallerLabel), "ostrelid call caller auth");
  EXPECT_EQ(std::string(kAuthCalleeLabel), "ostrelid call callee auth");
}

TEST(HandshakeMessageTest, Forms) {
  // A message is its type byte, a three-byte big-endian number and the body: 22, 000001, aabb. The
  // number 0x105 below comes out as 000105, which shows the byte order.
  EXPECT_EQ(hex(build_message(net::PacketType::KeyOffer, 1, {0xAA, 0xBB})), "22000001aabb");
  EXPECT_EQ(hex(build_message(net::PacketType::Hello, 0, {})), "21000000");
  EXPECT_EQ(hex(build_message(net::PacketType::KeyConfirm, 0x105, {7})), "2300000507");
  Bytes b{0xFF};
  const std::uint8_t three[] = {1, 2, 3};
  append_u16_blob(b, three, 3);
  // An empty blob may have a null pointer and still writes its length, the 0000 at the end of the
  // expected string.
  append_u16_blob(b, nullptr, 0);
  EXPECT_EQ(hex(b), "ff00030102030000");
  Bytes big;
  // 0x1234 bytes of value 9: both length bytes are non-zero and differ, so swapped bytes would
  // show.
  Bytes payload(0x1234, 9);
  append_u16_blob(big, payload.data(), payload.size());
  EXPECT_EQ(hex(big.data(), 3), "123409");
}

TEST(HandshakeMessageTest, HelloChecks) {
  const Bytes good = hello_body(0, 0);
  // Length of the serialized key: the whole body less role, nonce, two length fields and the
  // ephemeral key. The key therefore ends at 35 + k, where the cuts below are made.
  const std::size_t k = good.size() - 1 - 32 - 2 - 2 - 32;
  struct Case {
    const char* what;
    Bytes body;
    const char* error;  // nullptr: accepted
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  Bytes trailing = good;
  trailing.push_back(0x99);
  Bytes even_modulus = good;
  // The key starts at 35 and its 256-byte modulus two bytes later, so the last modulus byte is at
  // 292. Flipping its lowest bit turns an odd modulus even.
  even_modulus[35 + 2 + 255] ^= 1;  // last modulus byte of a 2048-bit key
  // Both carry a length that matches their data, so what is refused is the size 31 or 33, not a
  // truncation.
  Bytes eph31 = cut(35 + k), eph33 = cut(35 + k);
  const Bytes eph(32, 5);
  append_u16_blob(eph31, eph.data(), 31);
  Bytes eph_long(33, 5);
  append_u16_blob(eph33, eph_long.data(), 33);
  Bytes short_key = cut(35 + k);
  // This is the high byte of the key length, which becomes at least 0xFF00 (65280), far more than
  // the body holds.
  short_key[33] = 0xFF;  // k beyond the body
  // The cuts sit on the field borders: 32 bytes is one short of role plus nonce, and 34 leaves one
  // of the two key length bytes. Bytes after the ephemeral key are accepted.
  const Case cases[] = {
      {"valid", good, nullptr},
      {"trailing bytes", trailing, nullptr},
      {"32 bytes", cut(32), "malformed hello"},
      {"role 2", with(0, 2), "malformed hello: no such role"},
      {"no key length", cut(34), "malformed hello: truncated public key"},
      {"key longer than body", short_key, "malformed hello: truncated public key"},
      {"even modulus", even_modulus, "the peer offered an unusable public key"},
      {"no ephemeral", cut(35 + k), "malformed hello: missing ephemeral key"},
      {"ephemeral cut", cut(good.size() - 1), "malformed hello: missing ephemeral key"},
      {"ephemeral 31", eph31, "malformed hello: missing ephemeral key"},
      {"ephemeral 33", eph33, "malformed hello: missing ephemeral key"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(check_hello(c.body.data(), c.body.size(), error), c.error == nullptr) << c.what;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  Bytes datagram = build_message(net::PacketType::Hello, 0, good);
  // The same filter that listen_for_caller gives its transport, so what passes here decides whom a
  // listening link locks onto. A callee's Hello, another message type, fewer bytes than the
  // four-byte header, a null pointer and a failed Hello check are all turned away.
  EXPECT_TRUE(is_caller_hello(datagram.data(), datagram.size()));
  Bytes callee = build_message(net::PacketType::Hello, 0, hello_body(1, 0));
  EXPECT_FALSE(is_caller_hello(callee.data(), callee.size()));
  Bytes offer = build_message(net::PacketType::KeyOffer, 0, good);
  EXPECT_FALSE(is_caller_hello(offer.data(), offer.size()));
  EXPECT_FALSE(is_caller_hello(datagram.data(), 3));
  EXPECT_FALSE(is_caller_hello(nullptr, 100));
  Bytes broken = build_message(net::PacketType::Hello, 0, with(0, 2));
  EXPECT_FALSE(is_caller_hello(broken.data(), broken.size()));
}

TEST(HandshakeTest, TwoEnginesOverUdpAgreeAndOpenEachOthersPackets) {
  const std::uint16_t port = free_udp_port();
  auto callee_link = listen_for_caller(port);
  auto caller_link = dial(port);
  Side caller, callee;
  std::thread t = run_callee(*callee_link, 1, callee);
  // The options hold only a pointer to the fingerprint's bytes, so the fingerprint is a named
  // local that lives through the handshake.
  const id::Fingerprint expected = fingerprint_of_key(1);
  HandshakeOptions opts;
  opts.expected_fingerprint = expected.bytes().data();
  run_caller(*caller_link, 0, caller, opts);
  // The caller's first Voice reaches the callee while it lingers.
  Bytes voice = seal(caller.session, net::PacketType::Voice, "first speech");
  if (caller.ok) caller_link->send(voice.data(), voice.size());
  t.join();
  expect_agreement(caller, 0, callee, 1);
  // The packet that arrived during the linger is handed back still sealed, at its full length; the
  // test opens it with the callee's session.
  ASSERT_EQ(callee.result.early_length, voice.size());
  EXPECT_EQ(open(callee.session, callee.result.early_packet, callee.result.early_length),
            "first speech");
  Bytes reply = seal(callee.session, net::PacketType::Text, "hello back");
  ASSERT_TRUE(callee_link->send(reply.data(), reply.size()));
  std::uint8_t buf[kMaxDatagram];
  int n = caller_link->recv(buf, sizeof buf, 2000);
  ASSERT_GT(n, 0);
  EXPECT_EQ(open(caller.session, buf, n), "hello back");
  // The very same bytes a second time: the session must not open a packet twice.
  EXPECT_EQ(open(caller.session, buf, n), "<refused>") << "replay";
}

TEST(HandshakeTest, ReliableLinkHasNoLinger) {
  auto [a, b] = SeqPacketTransport::pair();
  Side caller, callee;
  std::thread t = run_callee(*b, 1, callee);
  run_caller(*a, 2, caller);
  t.join();
  expect_agreement(caller, 2, callee, 1);
  // The callee's counter is a plain int written on its thread; the join above makes it safe to
  // read here. Two sends a side also means that nothing was resent.
  EXPECT_EQ(a->sends, 2) << "Hello and KeyOffer, each once";
  EXPECT_EQ(b->sends, 2) << "Hello and KeyConfirm, each once";
}

TEST(HandshakeTest, LostKeyConfirmIsSentAgainDuringTheLinger) {
  SimLink link(SimLink::Options{});
  link.go_virtual();
  HandshakeOptions opts;
  opts.clock = &link;
  LossyTransport callee_link(link.end(1), 1, {}, link);
  // 0x23 is the type byte of KeyConfirm, and only the first one is dropped. The caller, left
  // without an answer, sends its KeyOffer again, and the lingering callee has to confirm once
  // more.
  callee_link.script(match_first_byte(0x23), Fate::kDropped, 1);
  auto caller_link = link.end(0);
  Side caller, callee;
  std::thread t = run_callee(callee_link, 1, callee, opts);
  run_caller(*caller_link, 0, caller, opts);
  Bytes bye = seal(caller.session, net::PacketType::Bye, "");
  if (caller.ok) caller_link->send(bye.data(), bye.size());  // ends the linger
  link.retire(0);
  t.join();
  expect_agreement(caller, 0, callee, 1);
  std::vector<Fate> confirms;
  for (const auto& e : callee_link.events()) {
    if (e.first_byte == 0x23) confirms.push_back(e.fate);
  }
  // An ASSERT, because the next two lines index the first two entries.
  ASSERT_GE(confirms.size(), 2u);
  EXPECT_EQ(confirms[0], Fate::kDropped);
  EXPECT_EQ(confirms[1], Fate::kSent);
  // The Bye that ended the linger is also handed back as the early packet.
  EXPECT_EQ(callee.result.early_length, bye.size());
}

TEST(HandshakeTest, SurvivesSeededLossDuplicationAndReordering) {
  std::size_t dropped = 0, duplicated = 0, held = 0;
  for (std::uint64_t seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE(seed);
    SimLink link(SimLink::Options{seed, 1});
    link.go_virtual();
    HandshakeOptions opts;
    opts.clock = &link;
    const Impairment imp{0.25, 0.25, 0.25};
    LossyTransport callee_link(link.end(1), seed, imp, link);
    // The other direction gets its own seed, 11 * 7919 = 87109 for the first, so that both links
    // do not go through the same run of faults.
    LossyTransport caller_link(link.end(0), seed * 7919, imp, link);
    Side caller, callee;
    // Set once the callee has returned, linger included, and polled by the loop below while that
    // thread still runs, hence atomic.
    std::atomic<bool> done{false};
    std::thread t([&] {
      // Not run_callee, since this thread must also set the flag and retire its end after the
      // handshake.
      run_caller(callee_link, 1, callee, opts, crypto::Role::kCallee);
      done = true;
      link.retire(1);
    });
    run_caller(caller_link, 0, caller, opts);
    // Bye until the callee has finished lingering (a copy may be lost).
    Bytes b = seal(caller.session, net::PacketType::Bye, "");
    std::uint8_t buf[kMaxDatagram];
    // Skipped when the caller failed. What recv gets is ignored: the call spaces the Byes 50 ms
    // apart at most and takes in late copies from the callee.
    while (caller.ok && !done) {
      caller_link.send(b.data(), b.size());
      caller_link.recv(buf, sizeof buf, 50);
    }
    link.retire(0);
    t.join();
    expect_agreement(caller, 0, callee, 1);
    for (const LossyTransport* l : {&caller_link, &callee_link}) {
      for (const auto& e : l->events()) {
        if (e.first_byte > 0x23) continue;  // count the handshake's own messages
        dropped += e.fate == Fate::kDropped;
        duplicated += e.fate == Fate::kDuplicated;
        held += e.fate == Fate::kHeld;
      }
    }
  }
  // The seeds did put the handshake through every kind of fault.
  EXPECT_GT(dropped, 2u);
  EXPECT_GT(duplicated, 2u);
  EXPECT_GT(held, 2u);
}

TEST(HandshakeTest, WrongFingerprintIsRefused) {
  const std::uint16_t port = free_udp_port();
  auto callee_link = listen_for_caller(port);
  auto caller_link = dial(port);
  Side caller, callee;
  std::atomic<bool> hang_up{false};
  HandshakeOptions callee_opts;
  callee_opts.cancel = &hang_up;
  std::thread t = run_callee(*callee_link, 1, callee, callee_opts);
  const id::Fingerprint someone_else = fingerprint_of_key(2);
  HandshakeOptions opts;
  opts.expected_fingerprint = someone_else.bytes().data();
  run_caller(*caller_link, 0, caller, opts);
  // The caller gave up on seeing the callee's key, so the callee still waits for a KeyOffer. The
  // hang-up ends that wait, which is why its error is not a timeout.
  hang_up = true;
  t.join();
  EXPECT_FALSE(caller.ok);
  EXPECT_EQ(caller.error, "the peer is not who we called");
  EXPECT_TRUE(caller.result.peer_mismatch);
  // The fingerprint of whoever did answer is reported even on a mismatch.
  EXPECT_EQ(hex(caller.result.peer_fingerprint, 32), fingerprint_of_key(1).to_hex());
  EXPECT_FALSE(caller.session.ready()) << "no keys before the peer is known";
  EXPECT_FALSE(callee.ok);
  EXPECT_EQ(callee.error, "the call was ended");
}

// The nonce and the ephemeral key come from the random source the handshake
// is given: a seeded one makes the caller's Hello repeat.
TEST(HandshakeTest, HelloDrawsFromTheGivenRandomSource) {
  Bytes hellos[2];
  for (Bytes& hello : hellos) {
    auto [a, b] = SeqPacketTransport::pair();
    crypto::SeededRandom random(7);
    HandshakeOptions opts;
    opts.random = &random;
    // In C++17 a lambda cannot capture a structured binding by name; the init-capture makes a real
    // reference to it.
    std::thread t([&, &a = a] {
      Side caller;
      run_caller(*a, 0, caller, opts);
    });
    std::uint8_t buf[kMaxDatagram];
    // Generous: the Hello comes as soon as the caller's keys are ready, which
    // on a loaded machine under the sanitizers can take seconds.
    const int n = b->recv(buf, sizeof buf, 60000);
    b.reset();  // the caller's wait ends
    t.join();
    // Checked only after the join: leaving the test with a joinable thread would end the program.
    // The bound is the four-byte header plus role and nonce.
    ASSERT_GT(n, 4 + 33);
    hello.assign(buf, buf + n);
  }
  EXPECT_EQ(hex(hellos[0]), hex(hellos[1]));
  // The nonce is the first thing drawn from the source, so a second generator with the same seed
  // yields it. It sits at offset 5, after the header and the role byte.
  crypto::SeededRandom same(7);
  std::uint8_t nonce[32];
  same.fill(nonce, sizeof nonce);
  EXPECT_EQ(hex(hellos[0].data() + 5, 32), hex(nonce, 32));
}

TEST(HandshakeTest, TwoCallersFacingEachOther) {
  const std::uint16_t pa = free_udp_port(), pb = free_udp_port();
  // Each end is bound to one port and sends to the other, so both engines dial and each receives a
  // Hello with the caller's role.
  FixedUdpTransport a(pa, pb), b(pb, pa);
  Side sa, sb;
  std::thread t([&] { run_caller(b, 1, sb); });
  run_caller(a, 0, sa);
  t.join();
  EXPECT_FALSE(sa.ok);
  EXPECT_FALSE(sb.ok);
  EXPECT_EQ(sa.error, "the peer is also dialling out; one side must listen");
  EXPECT_EQ(sb.error, "the peer is also dialling out; one side must listen");
}

TEST(HandshakeTest, TwoCalleesOverAReliableLink) {
  auto [a, b] = SeqPacketTransport::pair();
  Side sa, sb;
  // A callee speaks only after a Hello: feed one callee's Hello to the other.
  Bytes callee_hello = build_message(net::PacketType::Hello, 0, hello_body(1, 2));
  // The Hello waits in the socket before the callee starts, so the order does not depend on thread
  // timing.
  ASSERT_TRUE(b->send(callee_hello.data(), callee_hello.size()));
  std::thread t = run_callee(*a, 0, sa);
  t.join();
  EXPECT_FALSE(sa.ok);
  EXPECT_EQ(sa.error, "the peer is also listening; one side must dial");
}

TEST(HandshakeTest, CalleeTimeoutAndCancel) {
  const std::uint16_t port = free_udp_port();
  auto link = listen_for_caller(port);
  Side quiet;
  HandshakeOptions opts;
  opts.answer_timeout_ms = 60;
  run_caller(*link, 0, quiet);  // a listening link has nobody to send to yet
  EXPECT_EQ(quiet.error, "transport send failed");
  // The Side and the link from the failed call are used again; the error checked next is the one
  // this run writes over the old one.
  std::thread t = run_callee(*link, 1, quiet, opts);
  t.join();
  EXPECT_EQ(quiet.error, "timed out waiting for the peer");

  std::atomic<bool> hang_up{false};
  opts.answer_timeout_ms = 0;  // 60 s: only the hang-up ends it
  opts.cancel = &hang_up;
  Side waiting;
  std::thread w = run_callee(*link, 1, waiting, opts);
  net::sleep_ms(30);
  hang_up = true;
  w.join();
  EXPECT_EQ(waiting.error, "the call was ended");
}

TEST(HandshakeTest, HangUpDuringTheLingerOnlyEndsTheLinger) {
  const std::uint16_t port = free_udp_port();
  auto callee_link = listen_for_caller(port);
  auto caller_link = dial(port);
  std::atomic<bool> hang_up{false};
  HandshakeOptions opts;
  opts.cancel = &hang_up;
  Side caller, callee;
  std::thread t = run_callee(*callee_link, 1, callee, opts);
  run_caller(*caller_link, 0, caller);
  // The caller has succeeded, so the callee's confirmation is already out and the hang-up can no
  // longer undo the handshake. No sealed packet was sent, hence the early length of 0 below.
  hang_up = true;
  t.join();
  expect_agreement(caller, 0, callee, 1);
  EXPECT_EQ(callee.result.early_length, 0u);
}

// Rewrites what one side sends: each datagram becomes the list returned.
class Tamper final : public net::Transport {
 public:
  using Rewrite = std::function<std::vector<Bytes>(const Bytes&)>;
  // Holds a reference only: the wrapped transport must outlive this one.
  Tamper(net::Transport& inner, Rewrite rewrite) : inner_(inner), rewrite_(std::move(rewrite)) {}
  bool send(const std::uint8_t* b, std::size_t n) override {
    bool ok = true;
    // The send stands before "&& ok", so the remaining datagrams still go out after one fails, and
    // the result is true only if all went. An empty list sends nothing and counts as success.
    for (const Bytes& d : rewrite_(Bytes(b, b + n))) ok = inner_.send(d.data(), d.size()) && ok;
    return ok;
  }
  int recv(std::uint8_t* b, std::size_t cap, std::int32_t t) override {
    return inner_.recv(b, cap, t);
  }
  // Passed through, so the handshake treats the link as it would the one underneath.
  bool reliable() const override { return inner_.reliable(); }
  const char* name() const override { return inner_.name(); }

 private:
  net::Transport& inner_;
  Rewrite rewrite_;
};

// bad_first_offer: every KeyOffer goes out after a copy whose signature is
// spoiled.
std::vector<Bytes> bad_first_offer(const Bytes& d) {
  if (d[0] != 0x22) return {d};
  Bytes bad = d;
  // Past the four-byte header, at byte 6 of the body, so the type and number stay valid and the
  // offer is refused for its content.
  bad[10] ^= 0x40;
  return {bad, d};
}

TEST(HandshakeTest, BadOfferThenGoodOneCompletesOverUdp) {
  const std::uint16_t port = free_udp_port();
  auto callee_link = listen_for_caller(port);
  auto udp = dial(port);
  Tamper caller_link(*udp, bad_first_offer);
  Side caller, callee;
  std::thread t = run_callee(*callee_link, 1, callee);
  run_caller(caller_link, 0, caller);
  Bytes bye = seal(caller.session, net::PacketType::Bye, "");
  // Sent on the inner link, past the rewriting, to end the callee's linger.
  if (caller.ok) udp->send(bye.data(), bye.size());
  t.join();
  expect_agreement(caller, 0, callee, 1);
}

TEST(HandshakeTest, ReliableLinkFailsOnTheFirstBadProof) {
  {
    auto [a, b] = SeqPacketTransport::pair();
    Tamper caller_link(*a, bad_first_offer);
    Side caller, callee;
    // The callee fails and never confirms, so the caller would wait on; the flag lets the join
    // finish soon.
    std::atomic<bool> hang_up{false};
    HandshakeOptions opts;
    opts.cancel = &hang_up;
    std::thread t([&] { run_caller(caller_link, 0, caller, opts); });
    callee.ok = perform_handshake(*b, crypto::Role::kCallee, test_key(1), callee.session,
                                  callee.result, callee.error);
    hang_up = true;
    t.join();
    EXPECT_FALSE(callee.ok);
    EXPECT_EQ(callee.error, "the caller's signature did not verify -- possible interception");
  }
  {
    auto [a, b] = SeqPacketTransport::pair();
    Tamper callee_link(*b, [](const Bytes& d) {
      Bytes longer = d;
      // The confirmation itself stays intact and gains one byte, so the caller must be refusing
      // its length.
      if (d[0] == 0x23) longer.push_back(0);
      return std::vector<Bytes>{longer};
    });
    Side caller, callee;
    std::thread t = run_callee(callee_link, 1, callee);
    run_caller(*a, 0, caller);
    t.join();
    EXPECT_TRUE(callee.ok) << "the callee sends its confirmation and is done";
    EXPECT_FALSE(caller.ok);
    EXPECT_EQ(caller.error, "malformed key confirmation");
  }
}

// exchange on a simulated link: the peer's end answers our message with what
// a test wants, then leaves.
struct ScriptedPeer {
  // Declared first, since both ends are made from it and members are initialised in order and
  // destroyed in reverse. Tests also pass it to exchange as the clock.
  SimLink link{SimLink::Options{}};
  std::unique_ptr<net::Transport> ours = link.end(0);
  std::unique_ptr<net::Transport> theirs = link.end(1);
  ScriptedPeer() { link.go_virtual(); }
  void answer(const std::vector<Bytes>& replies) {
    std::uint8_t buf[kMaxDatagram];
    // Replies go out only once our message has arrived, so they cannot overtake it.
    EXPECT_GT(theirs->recv(buf, sizeof buf, 2000), 0);
    for (const Bytes& r : replies) theirs->send(r.data(), r.size());
    link.retire(1);
  }
};

// The error that check_hello writes is what exchange quotes or returns in the tests below.
Validator hello_validator() {
  return [](const std::uint8_t* b, std::size_t n, std::string& e) { return check_hello(b, n, e); };
}

TEST(ExchangeTest, UnreliableLinkIgnoresBadMessagesAndNamesTheLast) {
  const Bytes ping = build_message(net::PacketType::Hello, 0, hello_body(0, 0));
  Bytes bad = hello_body(1, 1);
  bad[0] = 2;
  {
    ScriptedPeer peer;
    std::thread t([&] {
      // Three faults in turn: a message one byte short of its header, a wrong type, and a proper
      // Hello with role 2. Only the last gets as far as the validator, and its error is the one
      // quoted in the timeout.
      peer.answer({{0x21, 0, 0},
                   build_message(net::PacketType::KeyOffer, 0, hello_body(1, 1)),
                   build_message(net::PacketType::Hello, 0, bad)});
    });
    Bytes body;
    std::string error;
    EXPECT_FALSE(exchange(*peer.ours, ping, net::PacketType::Hello, body, 300, error, nullptr,
                          hello_validator(), peer.link));
    t.join();
    EXPECT_EQ(error,
              "timed out waiting for the peer (ignored a message that failed its checks: "
              "malformed hello: no such role)");
  }
  {
    ScriptedPeer peer;
    const Bytes good = hello_body(1, 1);
    std::thread t([&] {
      peer.answer({build_message(net::PacketType::Hello, 0, bad),
                   build_message(net::PacketType::Hello, 0, good)});
    });
    Bytes body;
    std::string error;
    EXPECT_TRUE(exchange(*peer.ours, ping, net::PacketType::Hello, body, 2000, error, nullptr,
                         hello_validator(), peer.link))
        << error;
    t.join();
    // The body is returned without the four-byte header.
    EXPECT_EQ(body, good);
  }
}

TEST(ExchangeTest, ResendsOnUnreliableLinks) {
  ScriptedPeer peer;
  peer.link.retire(1);  // it never answers
  const Bytes ping = build_message(net::PacketType::KeyOffer, 1, {1});
  Bytes body;
  std::string error;
  // 700 ms leaves room for the sends at 0, 300 and 600 ms and ends before a fourth would be due at
  // 900.
  EXPECT_FALSE(exchange(*peer.ours, ping, net::PacketType::KeyConfirm, body, 700, error, nullptr,
                        nullptr, peer.link));
  EXPECT_EQ(error, "timed out waiting for the peer");
  EXPECT_EQ(peer.link.sent(0), 3u) << "sent at 0, 300 and 600 ms";
}

TEST(ExchangeTest, ReliableLinkEndsOnTheFirstBadMessage) {
  auto [a, b] = SeqPacketTransport::pair();
  Bytes bad = hello_body(1, 1);
  // 40 bytes keep role, nonce and key length whole (35) but only 5 bytes of the key, which gives
  // the truncated key error.
  bad.resize(40);
  Bytes msg = build_message(net::PacketType::Hello, 0, bad);
  ASSERT_TRUE(b->send(msg.data(), msg.size()));
  Bytes body;
  std::string error;
  const Bytes ping = build_message(net::PacketType::Hello, 0, hello_body(0, 0));
  EXPECT_FALSE(
      exchange(*a, ping, net::PacketType::Hello, body, 2000, error, nullptr, hello_validator()));
  EXPECT_EQ(error, "malformed hello: truncated public key");
  EXPECT_EQ(a->sends, 1);

  ::shutdown(b->fd(), SHUT_RDWR);
  // With an empty message there is nothing to send first, so the call gets to its receive. There
  // the shut-down end reads as 0 bytes, which SeqPacketTransport turns into -1.
  EXPECT_FALSE(exchange(*a, {}, net::PacketType::Hello, body, 2000, error, nullptr, nullptr));
  EXPECT_EQ(error, "transport receive failed");
}

}  // namespace
}  // namespace qn::call
