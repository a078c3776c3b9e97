/*
 * Checks call sessions against reference vectors and against each other: key derivation, packet
 * layout, refusals, the replay window, the end of the counter, rekeying and child sessions. A
 * caller and a callee are keyed from the same shared secret and nonces, then packets sealed by one
 * are opened by the other. Sessions carry state from packet to packet, namely the send counter,
 * the window of counters already seen and, after a rekey, the previous receive key. The order of
 * seals and opens within a test is therefore part of what it checks.
 */
#include "engine/crypto/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/crypto/session_labels.h"
#include "engine/crypto/tests/test_util.h"

namespace qn::crypto {

// Sets the counter directly, so that a test can reach 0xFFFFFF without sealing some sixteen
// million packets. It stands outside the unnamed namespace because a type declared in there would
// be a different one from qn::crypto::SessionTestAccess.
struct SessionTestAccess {
  static void set_send_counter(Session& s, std::uint32_t c) { s.send_counter_ = c; }
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using qn::test::hex;

// Reads names and hex values in turn, split at white space, once per run. An empty value cannot be
// written in this form, as the next name would be taken for it. If the file cannot be opened the
// map stays empty, and vec reports each name asked for.
const std::map<std::string, Bytes>& vectors() {
  static const std::map<std::string, Bytes> v = [] {
    std::map<std::string, Bytes> out;
    std::ifstream in(std::string(OSTRELID_FIXTURES) + "/session/session_vectors.txt");
    std::string name, value;
    while (in >> name >> value) out[name] = qn::test::unhex(value);
    return out;
  }();
  return v;
}

const Bytes& vec(const std::string& name) {
  auto it = vectors().find(name);
  EXPECT_NE(it, vectors().end()) << "missing vector " << name;
  // A missing name is recorded as a failure and the caller goes on with this empty value; being
  // static, it stays valid behind the returned reference.
  static const Bytes empty;
  return it == vectors().end() ? empty : it->second;
}

void derive(Role role, SessionKeys& keys, std::uint8_t finished[32]) {
  const Bytes& shared = vec("shared");
  derive_session_keys(shared.data(), shared.size(), vec("caller_nonce").data(),
                      vec("callee_nonce").data(), role, keys, finished);
}

// A caller and a callee keyed from the reference handshake values.
struct Pair {
  // Both sides start with send counter 0, so the first packet of each can be compared with a
  // vector.
  Session caller, callee;
  Pair() {
    SessionKeys k;
    std::uint8_t finished[32];
    derive(Role::kCaller, k, finished);
    EXPECT_TRUE(caller.init(k));
    derive(Role::kCallee, k, finished);
    EXPECT_TRUE(callee.init(k));
  }
};

// Returns the packet cut to the length that was written. A refused seal writes 0 bytes and so
// gives an empty vector.
Bytes seal(Session& s, std::uint8_t type, const Bytes& body) {
  Bytes out(body.size() + kSealOverhead);
  std::size_t n = s.seal(type, body.data(), body.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// open_ok: opens and checks the body came back as sent.
bool open_ok(Session& s, const Bytes& packet, Bytes* body = nullptr) {
  // No type fits this start value, since types have four bits; an open that succeeds without
  // setting the type fails the check below.
  std::uint8_t type = 0xFF;
  std::size_t len = 0;
  // The whole packet's size is more than the body needs, so a refusal here is never for lack of
  // room.
  Bytes out(packet.size());
  if (!s.open(packet.data(), packet.size(), &type, out.data(), out.size(), &len)) return false;
  EXPECT_EQ(type, packet[0] & 0x0F);
  out.resize(len);
  if (body) *body = out;
  return true;
}

// Built from pointer and size together, each string also pins the size: one that counted the
// closing zero byte would fail.
TEST(SessionLabelsTest, PinnedBytes) {
  EXPECT_EQ(std::string(kKeyLabel, kKeyLabelSize), "ostrelid call session keys");
  EXPECT_EQ(std::string(kConfirmLabel, kConfirmLabelSize), "ostrelid call finished key");
  EXPECT_EQ(std::string(kRekeySalt, kRekeySaltSize), "ostrelid call rekey");
  EXPECT_EQ(std::string(kChildSalt, kChildSaltSize), "ostrelid call child session");
  EXPECT_EQ(std::string(kVideoSessionLabel, kVideoSessionLabelSize), "ostrelid call video");
}

TEST(SessionKeysTest, DerivationMatchesReference) {
  const Bytes& okm = vec("okm");
  // 136 bytes are two blocks of 64, each a key and a MAC key of 32 bytes, then two salts of 4. The
  // caller sends with the block at 0 and the salt at 128, the callee with those at 64 and 132.
  ASSERT_EQ(okm.size(), 136u);
  // The callee's row mirrors the caller's: what one side sends with, the other receives with.
  struct Case {
    Role role;
    std::size_t send, receive, send_salt, receive_salt;
    std::uint8_t send_dir, receive_dir;
  } cases[] = {{Role::kCaller, 0, 64, 128, 132, 0, 1},
               {Role::kCallee, 64, 0, 132, 128, 1, 0},
               {static_cast<Role>(7), 64, 0, 132, 128, 1, 0}};  // any non-zero is callee
  for (const Case& c : cases) {
    SessionKeys k;
    std::uint8_t finished[32];
    derive(c.role, k, finished);
    SCOPED_TRACE(static_cast<int>(c.role));
    EXPECT_EQ(hex(k.send_key, 32), hex(okm.data() + c.send, 32));
    EXPECT_EQ(hex(k.send_mac_key, 32), hex(okm.data() + c.send + 32, 32));
    EXPECT_EQ(hex(k.receive_key, 32), hex(okm.data() + c.receive, 32));
    EXPECT_EQ(hex(k.receive_mac_key, 32), hex(okm.data() + c.receive + 32, 32));
    EXPECT_EQ(hex(k.send_salt, 4), hex(okm.data() + c.send_salt, 4));
    EXPECT_EQ(hex(k.receive_salt, 4), hex(okm.data() + c.receive_salt, 4));
    EXPECT_EQ(k.send_direction, c.send_dir);
    EXPECT_EQ(k.receive_direction, c.receive_dir);
    EXPECT_EQ(hex(finished, 32), hex(vec("finished_key")));
    k.wipe();
    const std::uint8_t zero[sizeof(SessionKeys)] = {};
    // Compares the whole struct, so wipe must clear the salts, the direction bytes and any padding
    // as well as the keys.
    EXPECT_EQ(0, std::memcmp(&k, zero, sizeof k));
  }
}

TEST(SessionTest, SealedPacketsMatchReferenceAndOpen) {
  Pair p;
  // The vectors depend on the counter, so the caller's two packets must be sealed in this order,
  // as 0 and 1. The callee counts its own packets from 0.
  EXPECT_EQ(hex(seal(p.caller, 4, vec("body"))), hex(vec("caller_voice_0")));
  EXPECT_EQ(hex(seal(p.caller, 4, vec("long_body"))), hex(vec("caller_voice_1")));
  EXPECT_EQ(hex(seal(p.callee, 5, {})), hex(vec("callee_bye_0")));
  EXPECT_EQ(p.caller.send_counter(), 2u);

  Bytes body;
  ASSERT_TRUE(open_ok(p.callee, vec("caller_voice_0"), &body));
  EXPECT_EQ(body, vec("body"));
  ASSERT_TRUE(open_ok(p.callee, vec("caller_voice_1"), &body));
  EXPECT_EQ(body, vec("long_body"));
  ASSERT_TRUE(open_ok(p.caller, vec("callee_bye_0"), &body));
  EXPECT_TRUE(body.empty());
  EXPECT_FALSE(open_ok(p.caller, vec("caller_voice_0"))) << "a side cannot open its own packets";
}

TEST(SessionTest, CounterBlockLayout) {
  Pair p;
  std::uint8_t block[16];
  // The block is 4 salt bytes, the direction byte, the counter in 3 bytes with the high byte
  // first, and 8 zero bytes. The flag chooses the sending or the receiving salt and direction.
  p.caller.counter_block(0x123456, true, block);
  const Bytes& okm = vec("okm");
  EXPECT_EQ(hex(block, 16), hex(okm.data() + 128, 4) + "00" + "123456" + "0000000000000000");
  p.caller.counter_block(7, false, block);
  EXPECT_EQ(hex(block, 16), hex(okm.data() + 132, 4) + "01" + "000007" + "0000000000000000");
}

TEST(SessionTest, RefusalsAndLimits) {
  Pair p;
  Session idle;
  std::uint8_t out[64], type;
  std::size_t len;
  EXPECT_EQ(idle.seal(4, out, 1, out, sizeof out), 0u) << "not ready";
  Bytes packet = seal(p.caller, 4, Bytes{1, 2, 3});
  EXPECT_FALSE(idle.open(packet.data(), packet.size(), &type, out, sizeof out, &len));

  // No room: n + 11 bytes refuse and spend no counter.
  EXPECT_EQ(p.caller.seal(4, out, 3, out + 20, 14), 0u);
  EXPECT_EQ(p.caller.send_counter(), 1u);

  // A 12-byte packet carries an empty body; 11 bytes are too short.
  Bytes empty = seal(p.caller, 9, {});
  ASSERT_EQ(empty.size(), 12u);
  EXPECT_FALSE(p.callee.open(empty.data(), 11, &type, out, sizeof out, &len));
  // With an empty body nothing is written, so a null output of size 0 is enough.
  ASSERT_TRUE(p.callee.open(empty.data(), 12, &type, nullptr, 0, &len));
  EXPECT_EQ(type, 9);
  EXPECT_EQ(len, 0u);

  // Output too small for the body, and a foreign high nibble, are refused
  // before anything else and leave the packet openable.
  EXPECT_FALSE(p.callee.open(packet.data(), packet.size(), &type, out, 2, &len));
  Bytes foreign = packet;
  // The type nibble is still 4; only the high nibble differs from the 2 that seal writes.
  foreign[0] = 0x14;
  EXPECT_FALSE(p.callee.open(foreign.data(), foreign.size(), &type, out, sizeof out, &len));
  // Counter 0 comes after counter 1 here and still opens, as the refused attempts did not mark it
  // as seen.
  EXPECT_TRUE(open_ok(p.callee, packet));

  // Every type 0-15 seals and opens; the type keeps its low nibble only.
  for (int t : {0, 15, 0x3F}) {
    // 0x3F is cut to 15, so the first byte is 0x2F.
    Bytes b = seal(p.caller, static_cast<std::uint8_t>(t), Bytes{9});
    EXPECT_EQ(b[0], 0x20 | (t & 0x0F));
    EXPECT_TRUE(open_ok(p.callee, b));
  }
}

TEST(SessionTest, TamperedPacketsNeverMoveTheWindow) {
  Pair p;
  std::vector<Bytes> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(seal(p.caller, 4, Bytes(33, std::uint8_t(i))));
  // Every region of packet 6: type, counter (to 5000), body, tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{10}, sent[6].size() - 1}) {
    Bytes forged = sent[6];
    // At byte 2, the middle of the counter, this turns 6 into 0x001006, which is 4102.
    forged[at] ^= 0x10;
    EXPECT_FALSE(open_ok(p.callee, forged)) << at;
  }
  Bytes far = sent[6];
  far[1] = 0x00, far[2] = 0x13, far[3] = 0x88;  // counter 5000, tag now wrong
  EXPECT_FALSE(open_ok(p.callee, far));
  // Had a forged counter of 4102 or 5000 moved the window, 6 would now lie far below it and be
  // refused.
  EXPECT_TRUE(open_ok(p.callee, sent[6]));
  EXPECT_TRUE(open_ok(p.callee, sent[0])) << "the window sits at 6, so 0 is still inside it";
  EXPECT_FALSE(open_ok(p.callee, sent[6])) << "replay";
}

TEST(SessionTest, ReplayWindowTables) {
  // One call to check_replay, which both answers and records: a counter that was accepted is
  // refused the next time.
  struct Step {
    std::uint32_t counter;
    bool accept;
  };
  // The window holds the highest counter and the 63 below it. After 1000, 937 is 63 below and
  // passes, while 936 is 64 below and does not. Once 1064 is in, 1000 has dropped out and 1001 is
  // the lowest left. In the third table the jump to 64 keeps 1 as seen and leaves 2 open. The last
  // table checks the same edge at the top of the counter's range.
  const std::vector<std::vector<Step>> tables = {
      {{1000, true},
       {937, true},
       {937, false},
       {936, false},
       {1000, false},
       {1064, true},
       {1000, false},
       {1001, true},
       {1063, true},
       {1064, false}},
      {{5, true}, {3, true}, {4, true}, {3, false}},
      {{0, true}, {0, false}, {1, true}, {64, true}, {0, false}, {1, false}, {2, true}},
      {{0xFFFFFF, true}, {0xFFFFC0, true}, {0xFFFFBF, false}},
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    // A new pair for each table, so that no counters are carried over from the one before.
    Pair p;
    for (const Step& s : tables[t]) {
      EXPECT_EQ(p.callee.check_replay(s.counter), s.accept) << "table " << t << " " << s.counter;
    }
  }
}

TEST(SessionTest, ReplayWindowThroughOpen) {
  Pair p;
  std::vector<Bytes> sent;
  for (int i = 0; i < 70; ++i) sent.push_back(seal(p.caller, 4, Bytes{std::uint8_t(i)}));
  for (int c : {5, 3, 4}) EXPECT_TRUE(open_ok(p.callee, sent[c])) << c;
  EXPECT_FALSE(open_ok(p.callee, sent[3]));
  // The jump from 5 to 68 moves the window to 5 through 68: 6 is inside and not yet seen, 4 and 0
  // are below it.
  EXPECT_TRUE(open_ok(p.callee, sent[68]));
  EXPECT_TRUE(open_ok(p.callee, sent[6])) << "62 below the highest";
  EXPECT_FALSE(open_ok(p.callee, sent[4])) << "seen, and now 64 below";
  EXPECT_FALSE(open_ok(p.callee, sent[0])) << "too old";
}

TEST(SessionTest, CounterEnd) {
  Pair p;
  // The last counter that fits in 3 bytes may still be used once. After it seal must refuse, as
  // wrapping to 0 would repeat counter blocks under the same key.
  SessionTestAccess::set_send_counter(p.caller, kMaxPacketCounter);
  Bytes last = seal(p.caller, 4, Bytes{1});
  ASSERT_EQ(last.size(), 13u);
  EXPECT_EQ(hex(last.data() + 1, 3), "ffffff");
  EXPECT_TRUE(open_ok(p.callee, last));
  std::uint8_t out[32];
  // 20 bytes are ample for a 13-byte packet, so these refusals come from the counter and not from
  // the room.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.caller.seal(4, out, 1, out + 8, 20), 0u);
  // init starts the counter again.
  SessionKeys k;
  std::uint8_t finished[32];
  derive(Role::kCaller, k, finished);
  ASSERT_TRUE(p.caller.init(k));
  EXPECT_EQ(hex(seal(p.caller, 4, vec("body"))), hex(vec("caller_voice_0")));
}

TEST(SessionTest, RekeyMatchesReferenceAndInteroperates) {
  Pair p;
  std::vector<Bytes> old_key;
  // These take counters 0 and 1. A rekey does not restart the count, so the first packet under the
  // new key is number 2.
  for (int i = 0; i < 2; ++i) old_key.push_back(seal(p.caller, 4, vec("body")));
  const Bytes& secret = vec("rekey_secret");
  const Bytes& context = vec("rekey_context");
  EXPECT_FALSE(p.caller.rekey_send(nullptr, context.data()));
  EXPECT_FALSE(p.caller.rekey_send(secret.data(), nullptr));
  ASSERT_TRUE(p.caller.rekey_send(secret.data(), context.data()));
  Bytes fresh = seal(p.caller, 4, vec("body"));
  // The match also shows that the two refused calls above left the sending keys as they were.
  EXPECT_EQ(hex(fresh), hex(vec("caller_rekeyed_voice_2")));

  EXPECT_FALSE(open_ok(p.callee, fresh)) << "not before the receive side rekeys";
  ASSERT_TRUE(p.callee.rekey_receive(secret.data(), context.data()));
  EXPECT_TRUE(p.callee.has_previous());
  // has_previous is true as soon as the receive side rekeys; new_key_seen waits until a packet has
  // opened under the new key.
  EXPECT_FALSE(p.callee.new_key_seen());
  EXPECT_TRUE(open_ok(p.callee, fresh));
  EXPECT_TRUE(p.callee.new_key_seen());
  EXPECT_TRUE(open_ok(p.callee, old_key[1])) << "old-key packet below the first new one";
  EXPECT_TRUE(open_ok(p.callee, old_key[0]));

  // The other direction mixes in the callee's direction byte.
  ASSERT_TRUE(open_ok(p.caller, seal(p.callee, 5, {})));
  ASSERT_TRUE(p.callee.rekey_send(secret.data(), context.data()));
  Bytes text = seal(p.callee, 6, vec("long_body"));
  EXPECT_EQ(hex(text), hex(vec("callee_rekeyed_text_1")));
  ASSERT_TRUE(p.caller.rekey_receive(secret.data(), context.data()));
  EXPECT_TRUE(open_ok(p.caller, text));
  Session idle;
  EXPECT_FALSE(idle.rekey_send(secret.data(), context.data()));
  EXPECT_FALSE(idle.rekey_receive(secret.data(), context.data()));
}

TEST(SessionTest, RekeyGracePeriod) {
  Pair p;
  // A second sender under the caller's old keys, to forge what a real
  // sender never sends: an old-key packet numbered after new-key ones.
  Session old_sender;
  {
    SessionKeys k;
    std::uint8_t finished[32];
    derive(Role::kCaller, k, finished);
    ASSERT_TRUE(old_sender.init(k));
  }
  std::vector<Bytes> old_key;
  for (int i = 0; i < 10; ++i) old_key.push_back(seal(p.caller, 4, Bytes{std::uint8_t(i)}));
  const Bytes& secret = vec("rekey_secret");
  const Bytes& context = vec("rekey_context");
  ASSERT_TRUE(p.caller.rekey_send(secret.data(), context.data()));
  ASSERT_TRUE(p.callee.rekey_receive(secret.data(), context.data()));
  std::vector<Bytes> new_key(100);
  // The caller has used 0 to 9, so each index here is also the packet's counter; entries 0 to 9
  // stay empty.
  for (int i = 10; i < 100; ++i) new_key[i] = seal(p.caller, 4, Bytes{std::uint8_t(i)});

  ASSERT_TRUE(open_ok(p.callee, new_key[12]));  // first new-key counter: 12
  EXPECT_TRUE(open_ok(p.callee, old_key[9]));
  SessionTestAccess::set_send_counter(old_sender, 15);
  // Counter 15 is new to the window, so it is the old key that is refused: it may open only
  // packets numbered below the first new-key one, now 12.
  EXPECT_FALSE(open_ok(p.callee, seal(old_sender, 4, Bytes{1}))) << "after the first new counter";
  SessionTestAccess::set_send_counter(old_sender, 11);
  EXPECT_TRUE(open_ok(p.callee, seal(old_sender, 4, Bytes{1}))) << "below it";
  ASSERT_TRUE(open_ok(p.callee, new_key[10]));  // lowers the first new counter to 10
  SessionTestAccess::set_send_counter(old_sender, 10);
  EXPECT_FALSE(open_ok(p.callee, seal(old_sender, 4, Bytes{2}))) << "at the lowered first counter";
  EXPECT_TRUE(open_ok(p.callee, old_key[8]));

  // The grace is measured from the lowered first counter: 73 is 63 past 10, and 74 is 64 past it.
  // Measured from 12, packet 74 would be only 62 past and the old key would remain.
  ASSERT_TRUE(open_ok(p.callee, new_key[10 + 63]));
  EXPECT_TRUE(p.callee.has_previous()) << "63 past the first new packet";
  ASSERT_TRUE(open_ok(p.callee, new_key[10 + 64]));
  EXPECT_FALSE(p.callee.has_previous()) << "the grace ends 64 past the first new packet";
  EXPECT_FALSE(open_ok(p.callee, old_key[7]));
  EXPECT_TRUE(open_ok(p.callee, new_key[20])) << "the new key goes on";
}

TEST(SessionTest, SecondRekeyKeepsTheKeyThatWasCurrent) {
  Pair p;
  const Bytes& secret = vec("rekey_secret");
  Bytes ctx1(32, 1), ctx2(32, 2);
  ASSERT_TRUE(p.caller.rekey_send(secret.data(), ctx1.data()));
  Bytes under_first = seal(p.caller, 4, Bytes{1});
  ASSERT_TRUE(p.caller.rekey_send(secret.data(), ctx2.data()));
  Bytes under_second = seal(p.caller, 4, Bytes{2});
  Bytes under_original;
  {
    Pair q;  // a packet under the original keys, counter 0
    under_original = seal(q.caller, 4, Bytes{0});
  }
  // The receiver takes the steps in the sender's order; the other way round, the key of
  // under_first would not be the one kept as previous.
  ASSERT_TRUE(p.callee.rekey_receive(secret.data(), ctx1.data()));
  ASSERT_TRUE(p.callee.rekey_receive(secret.data(), ctx2.data()));
  EXPECT_TRUE(open_ok(p.callee, under_second));
  EXPECT_TRUE(open_ok(p.callee, under_first)) << "the key current before the second rekey";
  EXPECT_FALSE(open_ok(p.callee, under_original)) << "the original key is gone";

  // init ends any grace period.
  SessionKeys k;
  std::uint8_t finished[32];
  derive(Role::kCallee, k, finished);
  ASSERT_TRUE(p.callee.init(k));
  EXPECT_FALSE(p.callee.has_previous());
  // This packet has counter 0, as under_first had, so init must have cleared the replay window
  // along with the keys.
  EXPECT_TRUE(open_ok(p.callee, under_original));
}

TEST(SessionTest, ChildSessions) {
  Pair p;
  Session caller_video, callee_video;
  // Both ends derive from the same label and keep their roles, so what the caller's child seals,
  // the callee's child opens.
  ASSERT_TRUE(p.caller.derive_child(kVideoSessionLabel, caller_video));
  ASSERT_TRUE(p.callee.derive_child(kVideoSessionLabel, callee_video));
  Bytes v = seal(caller_video, 10, vec("body"));
  EXPECT_EQ(hex(v), hex(vec("caller_video_0")));
  EXPECT_EQ(hex(seal(callee_video, 11, vec("long_body"))), hex(vec("callee_video_0")));
  EXPECT_TRUE(open_ok(callee_video, v));
  EXPECT_TRUE(open_ok(caller_video, vec("callee_video_0")));
  // The callee's parent session has opened nothing yet, so a replay cannot be the cause of this
  // refusal.
  EXPECT_FALSE(open_ok(p.callee, seal(caller_video, 10, vec("body")))) << "independent keys";
  EXPECT_EQ(p.caller.send_counter(), 0u) << "the parent is untouched";

  Session child;
  // Labels of 1 to 200 bytes are accepted. The strings are named variables because the cases below
  // keep pointers into them.
  const std::string l200(200, 'x'), l201(201, 'x');
  struct Case {
    const char* label;
    bool ok;
  } cases[] = {
      {"", false}, {nullptr, false}, {l201.c_str(), false}, {l200.c_str(), true}, {"v", true}};
  for (const Case& c : cases) {
    // A null label is printed as -1, since strlen must not be given a null pointer.
    EXPECT_EQ(p.caller.derive_child(c.label, child), c.ok) << (c.label ? strlen(c.label) : -1);
  }
  Session a, b;
  // The longest label must also give both ends matching keys, not merely be accepted.
  ASSERT_TRUE(p.caller.derive_child(l200.c_str(), a));
  ASSERT_TRUE(p.callee.derive_child(l200.c_str(), b));
  EXPECT_TRUE(open_ok(b, seal(a, 10, Bytes{1, 2})));
  Session idle;
  EXPECT_FALSE(idle.derive_child("v", child));
}

}  // namespace
}  // namespace qn::crypto
