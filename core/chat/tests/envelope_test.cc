/*
 * Pins the text form of chat envelopes in both directions. Envelopes built in code are encoded and
 * compared with exact text, then decoded and compared with the original, while hand-written texts
 * show which variations the reader accepts and which it refuses. A text is a prefix, then fields
 * that each start with ";", and the body field b comes last because it runs to the end of the
 * text. The final test splits a long text into txt envelopes with ids of their own.
 */
#include "core/chat/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrelid::chat::envelope {
namespace {

// The hex escape ends at q, which is no hex digit, so this is the byte 0x01 followed by "qn1".
const std::string kP = "\x01qn1";  // the prefix

// Byte i holds i, so a shifted, reversed or shortened key cannot compare equal by accident. Its
// base64 form is kCount64.
Key32 counting_key() {
  Key32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

Key32 key_of_ff() {
  Key32 k;
  k.fill(0xff);
  return k;
}

const std::string kCount64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The base64 of key_of_ff(). 256 one bits fill 42 groups of six, each "/", and leave four; padded
// with two zero bits they are 111100, or 60, which is "8".
const std::string kFf64 = "//////////////////////////////////////////8=";
const std::string kCand1 = "candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host";
const std::string kCand1_64 =
    "Y2FuZGlkYXRlOjEgMSB1ZHAgMjEzMDcwNjQzMSAxOTIuMTY4LjEuMiA1MDAwIHR5cCBob3N0";

TEST(Envelope, WorkedExampleByteForByte) {
  const ChatEnvelope full =
      Txt{"5f0c2a9e7d31b846", TimerStamp{86400, 3}, true, "See you at 8; bring=map"};
  EXPECT_EQ(full.encode(),
            std::string("\x01") +
                "qn1;k=txt;id=5f0c2a9e7d31b846;t=86400;tv=3;fw=1;b=See you at 8; bring=map");
  // Without a timer or the forwarded mark, t, tv and fw are left out of the text rather than
  // written as zeros. The ";" and "=" inside the body stay unescaped in both forms, which works
  // because nothing follows the body.
  const ChatEnvelope plain =
      Txt{"5f0c2a9e7d31b846", std::nullopt, false, "See you at 8; bring=map"};
  EXPECT_EQ(plain.encode(),
            std::string("\x01") + "qn1;k=txt;id=5f0c2a9e7d31b846;b=See you at 8; bring=map");
  EXPECT_EQ(ChatEnvelope::decode(full.encode()), full);
  EXPECT_EQ(ChatEnvelope::decode(plain.encode()), plain);
}

// Every kind, written to its exact text and read back equal.
TEST(Envelope, EveryKindWritesItsLayoutAndReadsBack) {
  struct Row {
    ChatEnvelope envelope;
    std::string text;  // after the prefix
  } rows[] = {
      {Txt{"ab", TimerStamp{0, std::nullopt}, false, ""}, ";k=txt;id=ab;t=0;b="},
      {Txt{"ab", std::nullopt, true, "x;k=del;id=cd"}, ";k=txt;id=ab;fw=1;b=x;k=del;id=cd"},
      {Dlv{{"a1", "b2", "c3"}}, ";k=dlv;ids=a1,b2,c3"},
      {Read{{"0"}}, ";k=read;ids=0"},
      {Iack{"ab", 5, 10, true}, ";k=iack;id=ab;q=5;n=10;rs=1"},
      {Iack{"ab", 0, 1, false}, ";k=iack;id=ab;q=0;n=1"},
      {Del{"ab"}, ";k=del;id=ab"},
      {Img{"ab", 0, 2000, true, {0, 1, 0xfe, 0xff, 0x10}},
       ";k=img;id=ab;q=0;n=2000;e=1;b=AAH+/xA="},
      {Fmeta{"ab", 1234, "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80.pdf", "application/pdf",
             counting_key(), TimerStamp{60, 2}, true, true, true, key_of_ff()},
       ";k=fmeta;id=ab;n=1234;fn=UsOpc3Vtw6kg8J+YgC5wZGY=;ft=YXBwbGljYXRpb24vcGRm;h=" + kCount64 +
           ";t=60;tv=2;rs=1;rp=1;fw=1;fk=" + kFf64},
      {Fmeta{"ab", 0, "", "", std::nullopt, std::nullopt, false, false, false, std::nullopt},
       ";k=fmeta;id=ab;n=0;fn=;ft="},
      {Imeta{"ab", 1280000, counting_key(), TimerStamp{5, std::nullopt}, true, false, false,
             std::nullopt},
       ";k=imeta;id=ab;n=1280000;h=" + kCount64 + ";t=5;rs=1"},
      {Imeta{"ab", 7, key_of_ff(), std::nullopt, false, true, true, counting_key()},
       ";k=imeta;id=ab;n=7;h=" + kFf64 + ";rp=1;fw=1;fk=" + kCount64},
      {Frestart{"ab"}, ";k=frestart;id=ab"},
      {File{"ab", 39999, 40000, false, {0x66}}, ";k=file;id=ab;q=39999;n=40000;b=Zg=="},
      {Fretry{"ab", {0, 7, 39999}}, ";k=fretry;id=ab;q=0,7,39999"},
      {Dpo{"ab", "uf", "secretpw", {kCand1}}, ";k=dpo;id=ab;u=dWY=;p=c2VjcmV0cHc=;c=" + kCand1_64},
      {Dpa{"ab", "uf", "secretpw", {kCand1, kCand1}},
       ";k=dpa;id=ab;u=dWY=;p=c2VjcmV0cHc=;c=" + kCand1_64 + "," + kCand1_64},
      {Dpx{"ab"}, ";k=dpx;id=ab"},
      {Loc{"ab", 48.85884, 2.29435, TimerStamp{3600, 1}, true},
       ";k=loc;id=ab;at=48.85884,2.29435;t=3600;tv=1;fw=1"},
      {Loc{"ab", -90, 180, std::nullopt, false}, ";k=loc;id=ab;at=-90.00000,180.00000"},
      {Ttl{"ab", 31536000, 2147483647}, ";k=ttl;id=ab;t=31536000;tv=2147483647"},
      {Fneed{"ab", 10, {{0, 4}, {9, 9}}}, ";k=fneed;id=ab;n=10;g=0-4,9"},
      {Fstop{"ab"}, ";k=fstop;id=ab"},
  };
  // One slot per alternative of the variant, so a kind added to it without a row above fails the
  // last loop instead of going untested.
  std::vector<bool> seen(std::variant_size_v<ChatEnvelope::Variant>);
  for (const Row& r : rows) {
    const std::string text = r.envelope.encode();
    EXPECT_EQ(text, kP + r.text);
    // Comparing whole envelopes also covers what the text only implies, such as an absent timer
    // version or file key reading back as absent and not as zero.
    EXPECT_EQ(ChatEnvelope::decode(text), r.envelope) << r.text;
    seen[r.envelope.kind_value()] = true;
  }
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

// Fixes both the number and the word of each kind. A kind's number is its position in these two
// parallel arrays, so inserting one in the middle shifts all that follow. Default payloads are
// enough, as nothing is encoded here.
TEST(Envelope, KindWordsInValueOrder) {
  const char* words[] = {"txt",   "dlv",   "read",     "iack", "del",    "img",
                         "fmeta", "imeta", "frestart", "file", "fretry", "dpo",
                         "dpa",   "dpx",   "loc",      "ttl",  "fneed",  "fstop"};
  const ChatEnvelope samples[] = {Txt{},   Dlv{},   Read{},     Iack{}, Del{},    Img{},
                                  Fmeta{}, Imeta{}, Frestart{}, File{}, Fretry{}, Dpo{},
                                  Dpa{},   Dpx{},   Loc{},      Ttl{},  Fneed{},  Fstop{}};
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(samples[i].kind_value(), i);
    EXPECT_EQ(samples[i].word(), words[i]);
  }
}

// What the reader makes of hand-written texts (after the prefix).
TEST(EnvelopeDecode, FieldsBodyAndKeys) {
  // Adds the prefix alone, so each text below has to bring its own leading ";".
  auto decode = [](const std::string& rest) { return ChatEnvelope::decode(kP + rest); };

  // The first "b" ends the fields: what follows is body, "k" included.
  const auto body = decode(";k=txt;id=ab;b=x;k=del;id=cd;fw=1");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->get<Txt>()->body, "x;k=del;id=cd;fw=1");
  EXPECT_FALSE(body->get<Txt>()->forwarded);
  // With b first, k and id are part of the body, which leaves the reader no kind to go by.
  EXPECT_FALSE(decode(";b=x;k=txt;id=ab"));
  // A present but empty body is a valid message; the img row without any b in Refusals shows that
  // a missing one is treated differently there.
  const auto empty_body = decode(";k=txt;id=ab;b=");
  ASSERT_TRUE(empty_body);
  EXPECT_EQ(empty_body->get<Txt>()->body, "");

  // The last of two values wins; unknown keys are ignored; "+" reads.
  const auto twice = decode(";k=del;id=ab;zz=1;id=cd");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->get<Del>()->id, "cd");
  const auto plus = decode(";k=txt;id=ab;t=+60;b=");
  ASSERT_TRUE(plus);
  // A timer without tv keeps its version unset, which is distinct from version 0; a written tv=0
  // is refused.
  EXPECT_EQ(plus->get<Txt>()->timer, (TimerStamp{60, std::nullopt}));

  // Flags are "1" only.
  EXPECT_FALSE(decode(";k=txt;id=ab;fw=true;b=")->get<Txt>()->forwarded);
  EXPECT_FALSE(decode(";k=txt;id=ab;fw=11;b=")->get<Txt>()->forwarded);
  EXPECT_TRUE(decode(";k=txt;id=ab;fw=1;b=")->get<Txt>()->forwarded);

  // Empty receipt items drop out.
  EXPECT_EQ(decode(";k=dlv;ids=,,a1,,b2,")->get<Dlv>()->ids,
            (std::vector<std::string>{"a1", "b2"}));

  // A broken fmeta digest is no digest; timers on kinds without one are ignored.
  const auto no_digest = decode(";k=fmeta;id=ab;n=1;fn=;ft=;h=AAAA");
  ASSERT_TRUE(no_digest);
  EXPECT_FALSE(no_digest->get<Fmeta>()->digest);
  // A version without seconds refuses a txt, but these kinds carry no timer, so even malformed
  // values of t and tv do not matter.
  EXPECT_TRUE(decode(";k=dlv;ids=ab;tv=1"));
  EXPECT_TRUE(decode(";k=del;id=ab;t=-5;tv=x"));

  // Invalid UTF-8 in names reads as U+FFFD; leading zeros read as the number.
  const auto names = decode(";k=fmeta;id=ab;n=007;fn=/w==;ft=");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->get<Fmeta>()->name, "\xEF\xBF\xBD");
  EXPECT_EQ(names->get<Fmeta>()->size, 7);

  // Ranges come back merged; locations with their suffixes and blanks.
  EXPECT_EQ(decode(";k=fneed;id=ab;n=10;g=9,1-2,3")->get<Fneed>()->ranges,
            (std::vector<ranges::Range>{{1, 3}, {9, 9}}));
  const auto place = decode(";k=loc;id=ab;at=45.1d, 7.2");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->get<Loc>()->lat, 45.1);
  EXPECT_EQ(place->get<Loc>()->lon, 7.2);
}

TEST(EnvelopeDecode, Refusals) {
  // 928 / 3 is 309, so 309 groups of four characters give 927 bytes and "AA==" adds the last one.
  // The next string ends in "AAA=", which adds two bytes and makes 929.
  const std::string b928 = std::string((928 / 3) * 4, 'A') + "AA==";  // 928 bytes
  const std::string b929 = std::string((929 / 3) * 4, 'A') + "AAA=";  // 929 bytes
  // Confirms the sizes first, so that the frame rows using these strings differ in length alone:
  // 928 bytes pass and 929 do not.
  ASSERT_EQ(decode_bytes(b928)->size(), 928u);
  ASSERT_EQ(decode_bytes(b929)->size(), 929u);
  // Gives the items 0 to 256, whose decimal digits are also valid hex ids, so only their number
  // can be the reason for refusal. Cutting at the last comma leaves 256, which is accepted.
  const std::string ids257 = [] {
    std::string s;
    for (int i = 0; i < 257; ++i) s += (i ? "," : "") + std::to_string(i);
    return s;
  }();
  // Same method for the retry list: 0 to 120 are 121 indexes, one too many, and cutting at the
  // last comma leaves the 120 that pass.
  const std::string q121 = [] {
    std::string s;
    for (int i = 0; i < 121; ++i) s += (i ? "," : "") + std::to_string(i);
    return s;
  }();
  // Ends in an open, empty candidate list, so a row can append its candidates directly; used as it
  // stands it tests the refusal of an empty list.
  const std::string c = ";u=dWY=;p=cHc=;c=";

  // Accepted and refused rows come in pairs around a limit where possible, so a refusal can be
  // traced to one cause. A frame's q must be below n, while an iack may have q equal to n. The
  // name rows bracket their limit: 264 "Q" plus "QQ==" are 199 bytes and pass, 268 make 202 and
  // fail. "Zh==" fails because its unused low bits are not zero.
  struct Row {
    std::string rest;  // after the prefix; empty rows use whole
    bool decodes;
  } rows[] = {
      {";", false},                 // no "=" left
      {";k=txt;id=ab;b=x;", true},  // the ";" belongs to the body
      {";k=del;id=ab;", false},     // a ";" after the last field
      {";k=del", false},            // no id
      {";k=Del;id=ab", false},      // kind words are exact
      {";K=del;id=ab", false},      // keys too
      {";k=nope;id=ab", false},
      {";id=ab", false},
      {";k=del;id=AB", false},
      {";k=del;id=", false},
      {";k=del;id=" + std::string(32, 'a'), true},
      {";k=del;id=" + std::string(33, 'a'), false},
      {";k=del;id= ab", false},
      // Timers.
      {";k=txt;id=ab;t=31536000;b=", true},
      {";k=txt;id=ab;t=31536001;b=", false},
      {";k=txt;id=ab;t=-1;b=", false},
      {";k=txt;id=ab;t=1;tv=0;b=", false},
      {";k=txt;id=ab;t=1;tv=2147483648;b=", false},
      {";k=txt;id=ab;tv=1;b=", false},
      {";k=dlv;ids=ab;tv=1", true},
      {";k=loc;id=ab;at=1,2;tv=3", false},
      {";k=fmeta;id=ab;n=1;fn=;ft=;t=x", false},
      {";k=imeta;id=ab;n=1;h=" + kCount64 + ";t=1;tv=-1", false},
      {";k=ttl;id=ab;t=5", false},
      {";k=ttl;id=ab;t=5;tv=1", true},
      {";k=ttl;id=ab;tv=1", false},
      // Frames.
      {";k=img;id=ab;q=1999;n=2000;b=Zg==", true},
      {";k=img;id=ab;q=0;n=2001;b=Zg==", false},
      {";k=img;id=ab;q=2000;n=2000;b=Zg==", false},
      {";k=img;id=ab;q=0;n=0;b=Zg==", false},
      {";k=file;id=ab;q=39999;n=40000;b=Zg==", true},
      {";k=file;id=ab;q=0;n=40001;b=Zg==", false},
      {";k=file;id=ab;q=-1;n=1;b=Zg==", false},
      {";k=img;id=ab;q=0;n=1;b=" + b928, true},
      {";k=img;id=ab;q=0;n=1;b=" + b929, false},
      {";k=img;id=ab;q=0;n=1;b=", false},
      {";k=img;id=ab;q=0;n=1;b=Zh==", false},
      {";k=img;id=ab;q=0;n=1", false},
      {";k=iack;id=ab;q=3;n=3", true},
      {";k=iack;id=ab;q=4;n=3", false},
      {";k=iack;id=ab;q=0;n=40001", false},
      {";k=iack;id=ab;q=0", false},
      // Receipts.
      {";k=dlv;ids=,", false},
      {";k=read;ids=", false},
      {";k=dlv;ids=ab,XY", false},
      {";k=dlv;ids=" + ids257, false},
      {";k=dlv;ids=" + ids257.substr(0, ids257.rfind(',')), true},
      // Announcements.
      {";k=fmeta;id=ab;n=25600000;fn=;ft=", true},
      {";k=fmeta;id=ab;n=25600001;fn=;ft=", false},
      {";k=fmeta;id=ab;n=-1;fn=;ft=", false},
      {";k=fmeta;id=ab;n=1;fn=;ft=;fk=" + kCount64.substr(0, 40) + "Hg==", false},  // 31 bytes
      {";k=fmeta;id=ab;n=1;fn=;ft=;fk=" + kCount64, true},
      {";k=fmeta;id=ab;n=1;fn=;ft=%", false},
      {";k=fmeta;id=ab;n=1;fn=", false},
      {";k=fmeta;id=ab;n=1;ft=;fn=" + std::string(268, 'Q') + "QQ==", false},  // 202 bytes
      {";k=fmeta;id=ab;n=1;ft=;fn=" + std::string(264, 'Q') + "QQ==", true},   // 199 bytes
      {";k=imeta;id=ab;n=1280000;h=" + kCount64, true},
      {";k=imeta;id=ab;n=1280001;h=" + kCount64, false},
      {";k=imeta;id=ab;n=1;h=AAAA", false},
      {";k=imeta;id=ab;n=1", false},
      {";k=imeta;id=ab;n=1;h=" + kCount64 + ";fk=AAAA", false},
      // Retries.
      {";k=fretry;id=ab;q=0,39999", true},
      {";k=fretry;id=ab;q=40000", false},
      {";k=fretry;id=ab;q=-1", false},
      {";k=fretry;id=ab;q=,", false},
      {";k=fretry;id=ab;q=" + q121, false},
      {";k=fretry;id=ab;q=" + q121.substr(0, q121.rfind(',')), true},
      // Direct data paths.
      {";k=dpo;id=ab" + c + "YzE=", true},
      {";k=dpa;id=ab" + c + "YzE=,,YzI=", true},
      {";k=dpo;id=ab;u=;p=cHc=;c=YzE=", false},
      {";k=dpo;id=ab;u=dWY=;p=;c=YzE=", false},
      {";k=dpo;id=ab" + c, false},
      {";k=dpo;id=ab" + c + "YzE", false},
      {";k=dpo;id=ab" + c + "YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=", true},
      {";k=dpo;id=ab" + c + "YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=,YzE=",
       false},
      {";k=dpo;id=ab;p=cHc=;c=YzE=;u=" + std::string(340, 'Q') + "QQ==", true},   // 256 bytes
      {";k=dpo;id=ab;p=cHc=;c=YzE=;u=" + std::string(344, 'Q'), false},           // 258 bytes
      {";k=dpo;id=ab;u=dWY=;p=cHc=;c=" + std::string(268, 'Q') + "QQ==", false},  // 202 bytes
      // Locations.
      {";k=loc;id=ab;at=91,0", false},
      {";k=loc;id=ab;at=0,181", false},
      {";k=loc;id=ab;at=1,2,3", false},
      {";k=loc;id=ab;at=1", false},
      {";k=loc;id=ab;at=NaN,1", false},
      {";k=loc;id=ab", false},
      // Missing pieces.
      {";k=fneed;id=ab;n=10;g=10", false},
      {";k=fneed;id=ab;n=0;g=0", false},
      {";k=fneed;id=ab;n=40001;g=0", false},
      {";k=fneed;id=ab;n=10", false},
      {";k=fneed;id=ab;n=10;g=", false},
  };
  // Checks acceptance only; the values read are covered by the tests above. The trace is cut to 80
  // characters because some rows are over a thousand long.
  for (const Row& r : rows) {
    EXPECT_EQ(ChatEnvelope::decode(kP + r.rest).has_value(), r.decodes) << r.rest.substr(0, 80);
  }

  // The prefix and its ";".
  EXPECT_FALSE(ChatEnvelope::decode(kP + ";"));
  // The fields are sound in these cases, so the refusals come from the start of the text: no ";"
  // after the prefix, another character in its place, a missing first byte or a wrong one.
  EXPECT_FALSE(ChatEnvelope::decode(kP + "k=del;id=ab"));
  EXPECT_FALSE(ChatEnvelope::decode(kP + ":k=del;id=ab"));
  EXPECT_FALSE(ChatEnvelope::decode("qn1;k=del;id=ab"));
  EXPECT_FALSE(ChatEnvelope::decode("\x02qn1;k=del;id=ab"));
  EXPECT_FALSE(ChatEnvelope::decode(""));
}

TEST(EnvelopeDecode, TextLengthIsBounded) {
  // The limit applies to the whole text with its prefix and fields, so the largest body is
  // kMaxText less the length of this head. One more character makes the text unreadable; the body
  // is not cut short.
  const std::string head = kP + ";k=txt;id=ab;b=";
  const std::string at_limit = head + std::string(kMaxText - head.size(), 'x');
  const auto read = ChatEnvelope::decode(at_limit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get<Txt>()->body.size(), kMaxText - head.size());
  EXPECT_FALSE(ChatEnvelope::decode(at_limit + "x"));
}

TEST(SplitText, OneTxtPerPieceWithFreshIds) {
  // A seeded source can be passed in to make the ids repeatable; the call at the end of the test
  // does without one.
  qn::crypto::SeededRandom random(3);
  // These 900 bytes exceed one piece. The space is the 701st byte, far enough in to cut there, so
  // the pieces are 701 and 199 bytes and the space stays with the first.
  const std::string text = std::string(700, 'a') + " " + std::string(199, 'b');
  const auto envelopes = split_text(text, random);
  ASSERT_EQ(envelopes.size(), 2u);
  const Txt* first = envelopes[0].get<Txt>();
  const Txt* second = envelopes[1].get<Txt>();
  // Stops the test if either envelope is of another kind, because the pointers are dereferenced
  // from here on.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, std::string(700, 'a') + " ");
  EXPECT_EQ(second->body, std::string(199, 'b'));
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_NE(first->id, second->id);
  EXPECT_FALSE(first->timer);
  EXPECT_FALSE(first->forwarded);
  // Empty text still gives one envelope, not none.
  EXPECT_EQ(split_text("").size(), 1u);
}

}  // namespace
}  // namespace ostrelid::chat::envelope
