// The signalling text: the writer's exact lines, the reader's tolerance and
// every rejection rule, and round trips of each kind.
#include "core/signal/signal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrelid::signal {
namespace {

const std::string kFrom = "qn://ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGHJKMNPQRSTV";
// The shortest ringing text, the same as ringing().encode() writes. It ends in a line feed so that
// tests can append further lines directly.
const std::string kHead = "v=1\ntype=ringing\nfrom=" + kFrom + "\n";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

SignalMessage ringing() {
  SignalMessage m;
  m.kind = SignalType::Ringing;
  m.from = kFrom;
  return m;
}

// Key, ufrag and pwd are what the reader demands of an offer, as the refused cases further down
// show; the candidate and the call id are extras.
SignalMessage offer() {
  SignalMessage m;
  m.kind = SignalType::Offer;
  m.from = kFrom;
  m.key = "MIIBIjAN";
  m.ufrag = "uf";
  m.pwd = "pw";
  m.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"};
  m.call = "0123456789abcdef";
  return m;
}

// Carries the trio ak, dh and dhsig as its proof and leaves sig absent. The body holds a two-byte
// letter and a line feed; sent raw, the line feed would split the line, so this body needs its
// base64 form.
SignalMessage chat_item() {
  SignalMessage m;
  m.kind = SignalType::Chat;
  m.from = kFrom;
  m.key = "K";
  m.mk = "MK";
  m.mac = "MAC";
  m.ak = "AK";
  m.dh = "DH";
  m.dhsig = "DHSIG";
  m.body = "héllo\nworld";
  return m;
}

TEST(SignalMessage, TheWriterKeepsItsLineOrder) {
  EXPECT_EQ(ringing().encode(), kHead);
  EXPECT_EQ(offer().encode(), "v=1\ntype=offer\nfrom=" + kFrom +
                                  "\nkey=MIIBIjAN\nufrag=uf\npwd=pw\n"
                                  "cand=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\n"
                                  "call=0123456789abcdef\n");
  // The proof fields come before the candidates, the body last, in base64.
  SignalMessage m = chat_item();
  // These fields are set last yet must come out in the writer's own places: ufrag right after key,
  // cand and resume before body. An empty ufrag still gives the line "ufrag=", while the absent
  // pwd gives none.
  m.candidates = {"c"};
  m.resume = "fedcba9876543210";
  m.ufrag = "";
  // The body is 12 bytes in UTF-8 (h 1, é 2, llo 3, line feed 1, world 5), so its base64 is 16
  // characters without padding.
  EXPECT_EQ(m.encode(), "v=1\ntype=chat\nfrom=" + kFrom +
                            "\nkey=K\nufrag=\nmk=MK\nmac=MAC\nak=AK\ndh=DH\ndhsig=DHSIG\ncand=c\n"
                            "resume=fedcba9876543210\nbody=aMOpbGxvCndvcmxk\n");
}

// Equality tells an absent optional from an empty one, so a field that changed from one to the
// other on the way would fail here.
TEST(SignalMessage, EveryKindComesBackAsItWasWritten) {
  std::vector<SignalMessage> messages = {ringing(), offer(), chat_item()};
  SignalMessage answer = offer();
  answer.kind = SignalType::Answer;
  answer.call.reset();
  messages.push_back(answer);
  SignalMessage candidate = ringing();
  candidate.kind = SignalType::Candidate;
  candidate.candidates = std::vector<std::string>(kMaxCandidates, "c");
  // The list is full at 32, and the gap at index 3 shows that an empty candidate keeps its place
  // instead of being dropped.
  candidate.candidates[3] = "";
  messages.push_back(candidate);
  for (SignalType k : {SignalType::Accept, SignalType::Cancel, SignalType::Decline,
                       SignalType::Busy}) {
    SignalMessage m = ringing();
    m.kind = k;
    m.call = "00000000000000ff";
    m.key = "";  // more than the kind needs, present and empty
    messages.push_back(m);
  }
  SignalMessage signed_chat = chat_item();
  // Without ak the pair proof is incomplete, so sig has to carry the message; the leftover dh and
  // dhsig must still come back.
  signed_chat.ak.reset();
  signed_chat.sig = "SIG";
  // 3072 bytes make 1024 groups of four characters; one byte more would need 1025 groups, 4100
  // characters, and exceed kMaxBodyUnits.
  signed_chat.body = std::string(3072, 'x');  // 4096 base64 characters
  messages.push_back(signed_chat);
  for (const SignalMessage& m : messages) {
    auto back = SignalMessage::decode(m.encode());
    ASSERT_TRUE(back) << m.encode();
    EXPECT_EQ(*back, m) << m.encode();
  }
}

TEST(SignalMessage, TheWireWordsAreExact) {
  EXPECT_EQ(from_wire("candidate"), SignalType::Candidate);
  EXPECT_EQ(from_wire("busy"), SignalType::Busy);
  EXPECT_EQ(from_wire("Offer"), std::nullopt);
  EXPECT_EQ(from_wire("offer "), std::nullopt);
  EXPECT_EQ(wire_word(SignalType::Chat), "chat");
  EXPECT_TRUE(looks_like_call_id("0123456789abcdef"));
  EXPECT_FALSE(looks_like_call_id("0123456789ABCDEF"));
  EXPECT_FALSE(looks_like_call_id("0123456789abcde"));
  EXPECT_FALSE(looks_like_call_id("0123456789abcdefa"));
}

struct Case {
  const char* what;
  std::string text;
  bool read;
};

TEST(SignalMessage, TheReaderAcceptsAndRefusesAsAgreed) {
  const std::string from = "from=" + kFrom + "\n";
  const std::string ring = "type=ringing\n" + from;
  const std::string offer_head = "v=1\ntype=offer\n" + from;
  // Complete except for a proof, which the rows below append or leave out. "aGk=" is the base64 of
  // "hi".
  const std::string chat_head = "v=1\ntype=chat\n" + from + "key=K\nmk=M\nmac=C\nbody=aGk=\n";
  // An accepted row may still lose a field: call=x is no call id but does not refuse the message.
  // Among repeated type lines the last decides, even when its word is unknown. "aGl=" fails
  // because l ends in the bits 01, which belong to no byte, whereas k in "aGk=" ends in 00. "QUFB"
  // 1024 times is 4096 characters, the limit; 1025 times is 4100.
  const std::vector<Case> cases = {
      {"plain", "v=1\n" + ring, true},
      {"empty", "", false},
      {"blank lines and no final line feed", "\n\nv=1\n\n" + ring + "\ncall=x", true},
      {"version 2", "v=2\n" + ring, false},
      {"version 01", "v=01\n" + ring, false},
      {"version with a space", "v=1 \n" + ring, false},
      {"no version", ring, false},
      {"CR LF line ends", "v=1\r\ntype=ringing\r\nfrom=" + kFrom + "\r\n", false},
      {"a line without =", "v=1\n" + ring + "junk\n", false},
      {"a line that begins with =", "v=1\n" + ring + "=x\n", false},
      {"an unknown name", "v=1\n" + ring + "extra=whatever\n", true},
      {"an unknown name at 1,024", "v=1\n" + ring + "x=" + std::string(1024, 'a'), true},
      {"an unknown name at 1,025", "v=1\n" + ring + "x=" + std::string(1025, 'a'), false},
      {"a known name at 1,025", "v=1\n" + ring + "key=" + std::string(1025, 'a'), false},
      {"two types, the last known", "v=1\ntype=junk\n" + ring, true},
      {"offer, then Offer", offer_head + "key=k\nufrag=u\npwd=p\ntype=Offer\n", false},
      {"no type", "v=1\n" + from, false},
      {"an empty sender", "v=1\ntype=busy\nfrom=\n", false},
      {"no sender", "v=1\ntype=busy\n", false},
      {"an offer", offer_head + "key=k\nufrag=u\npwd=p\n", true},
      {"an offer with an empty pwd", offer_head + "key=k\nufrag=u\npwd=\n", false},
      {"an offer without a key", offer_head + "ufrag=u\npwd=p\n", false},
      {"a candidate message without candidates", "v=1\ntype=candidate\n" + from, false},
      {"a candidate message with an empty one", "v=1\ntype=candidate\n" + from + "cand=\n", true},
      {"32 candidates", "v=1\n" + ring + repeat("cand=c\n", 32), true},
      {"33 candidates", "v=1\n" + ring + repeat("cand=c\n", 33), false},
      {"chat with a signature", chat_head + "sig=S\n", true},
      {"chat with a pair proof", chat_head + "ak=A\ndh=D\ndhsig=G\n", true},
      {"chat with ak and dh only", chat_head + "ak=A\ndh=D\n", false},
      {"chat without a proof", chat_head, false},
      {"chat with an empty body", "v=1\ntype=chat\n" + from + "key=K\nmk=M\nmac=C\nbody=\nsig=S\n",
       false},
      {"a body without its padding", "v=1\n" + ring + "body=aGk\n", false},
      {"a body with loose trailing bits", "v=1\n" + ring + "body=aGl=\n", false},
      {"a body of 4,096 characters", "v=1\n" + ring + "body=" + repeat("QUFB", 1024), true},
      {"a body of 4,100 characters", "v=1\n" + ring + "body=" + repeat("QUFB", 1025), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignalMessage::decode(c.text).has_value(), c.read) << c.what;
  }
}

TEST(SignalMessage, TheReaderKeepsWhatTheRulesSay) {
  // Later lines win, "=" inside a value stays, an empty value stays present.
  auto m = SignalMessage::decode(kHead + "pwd=\nkey=a\nkey=b=c\ncand=1\ncand=2\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pwd, "");
  EXPECT_EQ(m->key, "b=c");
  EXPECT_EQ(m->candidates, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(m->ufrag);

  // Call ids: upper case reads as none, and an invalid line clears a valid one.
  m = SignalMessage::decode(kHead + "call=0123456789ABCDEF\nresume=0123456789abcdef\n");
  ASSERT_TRUE(m);
  // A malformed id costs the field but not the message; the resume id beside it is kept.
  EXPECT_FALSE(m->call);
  EXPECT_EQ(m->resume, "0123456789abcdef");
  m = SignalMessage::decode(kHead + "call=0123456789abcdef\ncall=0123\n");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->call);

  // A body that is not UTF-8 reads with replacement characters.
  m = SignalMessage::decode(kHead + "body=/2E=\n");  // FF 61
  ASSERT_TRUE(m);
  // FF cannot occur in UTF-8 and becomes EF BF BD. The literal is split because an a straight
  // after \xBD would be taken as a further hex digit.
  EXPECT_EQ(m->body, "\xEF\xBF\xBD" "a");
}

TEST(SignalMessage, TheWholeTextIsCountedInUtf16Units) {
  // "x=" lines of 1,000 units each, topped up to the limit exactly.
  std::string text = kHead;
  while (text.size() + 1003 <= kMaxTextUnits) text += "x=" + std::string(1000, 'a') + "\n";
  // A full line takes 1003 units: 2 for "x=", 1000 letters and the line feed. kHead has 78, so
  // sixteen lines bring the text to 16126, and this last value gets 16384 - 16126 - 2 = 256
  // letters.
  text += "x=" + std::string(kMaxTextUnits - text.size() - 2, 'a');
  ASSERT_EQ(text.size(), kMaxTextUnits);
  EXPECT_TRUE(SignalMessage::decode(text));
  // The last value is now 257 letters, well under kMaxValueUnits, so it is the limit on the whole
  // text that refuses it.
  EXPECT_FALSE(SignalMessage::decode(text + "a"));
  // An emoji is four bytes but two units: in place of two letters it keeps
  // the text at the limit, two bytes longer.
  const std::string with_emoji = text.substr(0, text.size() - 2) + "\xF0\x9F\x98\x80";
  // This is 16386 bytes but 16384 units, so a reader that counted bytes would refuse it.
  EXPECT_TRUE(SignalMessage::decode(with_emoji));
  EXPECT_FALSE(SignalMessage::decode(with_emoji + "a"));
}

}  // namespace
}  // namespace ostrelid::signal
