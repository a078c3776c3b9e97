/*
 * Checks the backup text in both directions through its public functions: exact output from
 * encode, acceptance and refusal by decode, and the image id and base64 helpers beside them.
 * sample builds a Data with every record kind for the round trip, while msg, kGoodMsg and one_line
 * build a text around a single line under test. Tables of rows pair an input with its expected
 * outcome and print the input on failure. The two conversation keys at the top are shared by the
 * tests and stay constant.
 */
#include "core/backup/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ostrelid::backup {
namespace {

// Two valid conversation keys of 64 lower-case hex digits. kA sorts before kB, which the order
// test relies on, as unread counts and timers live in sorted maps.
const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "0";

// Uses values at the edges of their ranges, so a field that is narrowed, dropped or left at its
// default on the way makes the round trip unequal.
Data sample() {
  Data d;
  chat::ChatLine text =
      chat::ChatLine::make("00aa11bb22cc33dd", true, "Hello, wörld 👋", 1700000000123);
  // 456 microseconds more than 1700000000123 x 1000, so a stamp derived from the time in ms would
  // not match.
  text.at_us = 1700000000123456;
  text.status = chat::Status::kRead;
  // False has to be written out to survive, since a message without ack reads as acknowledged.
  text.acknowledged = false;
  text.forwarded = true;
  d.messages.push_back({kA, text, std::nullopt});

  chat::ChatLine photo = chat::ChatLine::make("ff", false, std::string(chat::kPhotoText), 5);
  photo.kind = chat::Kind::kImage;
  photo.status = chat::Status::kDelivered;
  photo.acknowledged = true;
  photo.at_us = 5000;
  d.messages.push_back({kB, photo, "ff-1.jpg"});

  chat::ChatLine call = chat::ChatLine::make("c1", true, "Missed call", 9);
  call.kind = chat::Kind::kCall;
  call.duration_sec = 65;
  call.at_us = 9001;
  call.acknowledged = true;
  d.messages.push_back({kA, call, std::nullopt});

  d.calls.push_back({"call1", kA, chat::store::Direction::kDialed, 1700000000000000, 42});
  d.calls.push_back({"call2", kB, chat::store::Direction::kMissed, -3, 0});
  d.contacts.push_back({kA, "Ann Smith", true});
  d.contacts.push_back({kB, "", false});
  d.unread[kB] = 3;
  d.unread[kA] = 4294967295u;
  // The longest timer and the highest version that decode accepts; the next line has the lowest of
  // both, 0 and 1.
  d.timers[kB] = {31536000, 2147483647};
  d.timers[kA] = {0, 1};
  return d;
}

TEST(BackupText, EmptyDataIsTheHeaderLineOnly) {
  EXPECT_EQ(encode(Data{}), "ostrelid-backup v=1\n");
  EXPECT_EQ(decode("ostrelid-backup v=1\n"), Data{});
}

// Pins the text byte by byte: record order, field order within a line, and free text in base64,
// where hi becomes aGk= and Bo becomes Qm8=. No fwd field appears because the message is not
// forwarded.
TEST(BackupText, EncodesEveryRecordInItsOrder) {
  Data d;
  chat::ChatLine line = chat::ChatLine::make("id1", false, "hi", 1500);
  line.status = chat::Status::kSent;
  d.messages.push_back({kA, line, "p.jpg"});
  d.calls.push_back({"c", kB, chat::store::Direction::kReceived, 7, 3});
  // kB goes in first to show that the output follows key order, not insertion order.
  d.unread[kB] = 2;
  d.unread[kA] = 1;
  d.contacts.push_back({"fp", "Bo", true});
  d.timers[kA] = {60, 2};
  EXPECT_EQ(encode(d),
            "ostrelid-backup v=1\n"
            "msg thread=" +
                kA +
                " id=id1 mine=0 at=1500 atus=1500000 kind=TEXT status=SENT dur=0"
                " ack=0 text=aGk= img=p.jpg\n"
                "call id=c peer=" +
                kB +
                " dir=RECEIVED atus=7 dur=3\n"
                "unread thread=" +
                kA +
                " count=1\n"
                "unread thread=" +
                kB +
                " count=2\n"
                "contact fp=fp name=Qm8= verified=1\n"
                "timer thread=" +
                kA + " s=60 v=2\n");
}

TEST(BackupText, RoundTripsEveryField) {
  const Data d = sample();
  const auto back = decode(encode(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

// The type word is compared exactly, case included, and v has to be the text 1, so 01 fails. When
// v comes twice the last one counts, which makes v=0 v=1 readable and v=1 v=2 not. A tab does not
// split fields, so a header with a tab before v=1 is one long type word.
TEST(BackupText, HeaderRules) {
  struct Row {
    std::string text;
    bool readable;
  };
  const Row rows[] = {
      {"ostrelid-backup v=1", true},
      {"\n  \r\n\t\nostrelid-backup v=1\r\n", true},
      {"dumaro-backup v=1\n", true},
      {"  ostrelid-backup x=2 v=1  \n", true},
      {"ostrelid-backup v=0 v=1\n", true},
      {"ostrelid-backup v=2\n", false},
      {"ostrelid-backup v=1 v=2\n", false},
      {"ostrelid-backup\n", false},
      {"ostrelid-backup v=01\n", false},
      {"Ostrelid-backup v=1\n", false},
      {"ostrelid-backup\tv=1\n", false},
      {"msg id=1\nostrelid-backup v=1\n", false},
      {"", false},
      {"\n\n", false},
  };
  for (const Row& r : rows) EXPECT_EQ(decode(r.text).has_value(), r.readable) << r.text;
}

// Starts with a valid thread, so a row fails for the fields it names and not for the key.
std::string msg(const std::string& fields) { return "msg thread=" + kA + " " + fields; }

// Its id m differs from the id x of the rows under test, which tells the surviving message apart.
constexpr const char* kGoodMsg = "id=m mine=1 at=10 atus=10000 kind=TEXT status=SENT text=aGk=";

// Decodes one line after a header, then a good message line that must still decode.
Data one_line(const std::string& line) {
  // The good line stands after the one under test, so finding it proves that reading went on past
  // the defect.
  const auto d = decode("ostrelid-backup v=1\n" + line + "\n" + msg(kGoodMsg) + "\n");
  EXPECT_TRUE(d) << line;
  EXPECT_FALSE(d->messages.empty()) << line;
  return *d;
}

TEST(BackupText, BadMessageLinesCostOnlyThemselves) {
  // The ../../ row has 6 + 58 = 64 characters, so it passes the length check and falls to the
  // digit check. The row with at=9223372036854775808 is one above the highest signed 64-bit value.
  // In the row with a tab the type word is no longer msg.
  const std::string skipped[] = {
      msg("id=x mine=2 at=1 atus=1 kind=TEXT status=SENT text=aGk="),
      msg("id=x mine=true at=1 atus=1 kind=TEXT status=SENT text=aGk="),
      msg("id=x mine=1 atus=1 kind=TEXT status=SENT text=aGk="),
      msg("id=x mine=1 at=1 kind=TEXT status=SENT text=aGk="),
      msg("id=x mine=1 at=1 atus=1 kind=PHOTO status=SENT text=aGk="),
      msg("id=x mine=1 at=1 atus=1 kind=text status=SENT text=aGk="),
      msg("id=x mine=1 at=1 atus=1 kind=TEXT text=aGk="),
      msg("id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk"),
      msg("id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGl="),  // non-zero spare bits
      msg("id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=/w=="),  // not UTF-8
      msg("id=x mine=1 at=1 atus=1 kind=TEXT status=SENT"),
      msg("mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk="),
      msg("id=x mine=1 at=1x atus=1 kind=TEXT status=SENT text=aGk="),
      msg("id=x mine=1 at=9223372036854775808 atus=1 kind=TEXT status=SENT text=aGk="),
      "msg id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk=",
      "msg thread=" + kA.substr(1) + " id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk=",
      "msg thread=" + std::string(64, 'G') +
          " id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk=",
      "msg thread=../../" + kA.substr(6) +
          " id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk=",
      "msg\tthread=" + kA + " id=x mine=1 at=1 atus=1 kind=TEXT status=SENT text=aGk=",
      "unknown thread=" + kA,
      "",
  };
  for (const std::string& line : skipped) {
    const Data d = one_line(line);
    // One message means the tested line added none, since one_line brings its own.
    EXPECT_EQ(d.messages.size(), 1u) << line;
    EXPECT_EQ(d.messages[0].line.id, "m") << line;
  }
}

// Unlike the fields in base, the ones appended here are optional: a bad value falls back to the
// default and the message stays. ack is false just for the exact text 0, so true and 00 leave it
// on, while fwd is true just for the exact text 1.
TEST(BackupText, MessageFieldReadingRules) {
  struct Row {
    std::string fields;
    bool acknowledged;
    bool forwarded;
    std::int64_t duration;
    std::optional<std::string> image;
  };
  const std::string base = "id=x mine=0 at=-5 atus=+7 kind=FILE status=FAILED text=aGk=";
  // A doubled space leaves an empty piece that is dropped, and so are =9, which has no key, and
  // dur without an equals sign.
  const Row rows[] = {
      {base, true, false, 0, std::nullopt},
      {base + " ack=0", false, false, 0, std::nullopt},
      {base + " ack=true", true, false, 0, std::nullopt},
      {base + " ack=00", true, false, 0, std::nullopt},
      {base + " fwd=1", true, true, 0, std::nullopt},
      {base + " fwd=true", true, false, 0, std::nullopt},
      {base + " dur=12", true, false, 12, std::nullopt},
      {base + " dur=-3", true, false, -3, std::nullopt},
      {base + " dur=abc", true, false, 0, std::nullopt},
      {base + " img=a.b_c-1", true, false, 0, "a.b_c-1"},
      {base + " img=a..b", true, false, 0, std::nullopt},
      {base + " img=.", true, false, 0, std::nullopt},
      {base + " img=" + std::string(128, 'x'), true, false, 0, std::string(128, 'x')},
      {base + " img=" + std::string(129, 'x'), true, false, 0, std::nullopt},
      {base + " img=a/b", true, false, 0, std::nullopt},
      {base + "  dur=4", true, false, 4, std::nullopt},
      {base + " dur=1 dur=9", true, false, 9, std::nullopt},
      {base + " =9 dur", true, false, 0, std::nullopt},
  };
  for (const Row& r : rows) {
    // No line break follows the message, so the rows also show that a last line is read without
    // one.
    const auto d = decode("ostrelid-backup v=1\n" + msg(r.fields));
    // Checks the size too, as messages[0] below needs an element; a failure ends the whole test,
    // later rows included.
    ASSERT_TRUE(d && d->messages.size() == 1) << r.fields;
    const Message& m = d->messages[0];
    EXPECT_EQ(m.line.acknowledged, r.acknowledged) << r.fields;
    EXPECT_EQ(m.line.forwarded, r.forwarded) << r.fields;
    EXPECT_EQ(m.line.duration_sec, r.duration) << r.fields;
    EXPECT_EQ(m.image_id, r.image) << r.fields;
    EXPECT_EQ(m.line.at_ms, -5);
    EXPECT_EQ(m.line.at_us, 7);
    EXPECT_EQ(m.line.kind, chat::Kind::kFile);
    EXPECT_EQ(m.line.status, chat::Status::kFailed);
    EXPECT_EQ(m.line.text, "hi");
    EXPECT_FALSE(m.line.image_path);
  }
}

TEST(BackupText, OtherRecordRules) {
  struct Row {
    std::string line;
    std::size_t calls, contacts, unread, timers;
  };
  const std::string a = kA;
  // Limits are tried on both sides: a timer of 31536000 s is kept and 31536001 is not, and
  // 4294967296 is one more than a 32-bit count holds. A count of 0 adds no entry, and fp takes
  // text that is not hex, unlike a peer or thread.
  const Row rows[] = {
      {"call id=c peer=" + a + " dir=MISSED atus=5", 1, 0, 0, 0},
      {"call id=c peer=" + a + " dir=missed atus=5", 0, 0, 0, 0},
      {"call id=c peer=" + a + " dir=DIALED", 0, 0, 0, 0},
      {"call peer=" + a + " dir=DIALED atus=5", 0, 0, 0, 0},
      {"call id=c peer=x dir=DIALED atus=5", 0, 0, 0, 0},
      {"contact fp=anything name=QW5u verified=1", 0, 1, 0, 0},
      {"contact fp=x name=QW5u!", 0, 0, 0, 0},
      {"contact name=QW5u", 0, 0, 0, 0},
      {"unread thread=" + a + " count=+3", 0, 0, 1, 0},
      {"unread thread=" + a + " count=0", 0, 0, 0, 0},
      {"unread thread=" + a + " count=-1", 0, 0, 0, 0},
      {"unread thread=" + a + " count=4294967296", 0, 0, 0, 0},
      {"unread thread=nothex count=3", 0, 0, 0, 0},
      {"timer thread=" + a + " s=31536000 v=1", 0, 0, 0, 1},
      {"timer thread=" + a + " s=31536001 v=1", 0, 0, 0, 0},
      {"timer thread=" + a + " s=-1 v=1", 0, 0, 0, 0},
      {"timer thread=" + a + " s=0 v=0", 0, 0, 0, 0},
      {"timer thread=" + a + " s=0 v=2147483648", 0, 0, 0, 0},
      {"timer thread=" + a + " s=60", 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const Data d = one_line(r.line);
    EXPECT_EQ(d.calls.size(), r.calls) << r.line;
    EXPECT_EQ(d.contacts.size(), r.contacts) << r.line;
    EXPECT_EQ(d.unread.size(), r.unread) << r.line;
    EXPECT_EQ(d.timers.size(), r.timers) << r.line;
  }
  // An unreadable dur does not cost the call its line; the duration becomes 0.
  const Data d = one_line("call id=c peer=" + a + " dir=RECEIVED atus=5 dur=x");
  EXPECT_EQ(d.calls[0], (chat::store::CallRecord{"c", a, chat::store::Direction::kReceived, 5, 0}));
}

// Keys in upper or mixed case name the same conversation as the lower-case
// key: the lines are kept under it. Keys that are not 64 hex digits are not.
TEST(BackupText, KeysInAnyCaseAreKeptLowerCaseOthersSkipped) {
  std::ifstream in(std::string(OSTRELID_FIXTURES) + "/backup/mixed_case_keys.txt");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // A fixture that cannot be opened reads as empty text, so the test stops here instead of at the
  // header.
  ASSERT_FALSE(text.empty());
  const auto d = decode(text);
  ASSERT_TRUE(d);
  const std::string k1 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string k2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  ASSERT_EQ(d->messages.size(), 2u);
  EXPECT_EQ(d->messages[0].thread, k1);
  EXPECT_EQ(d->messages[1].thread, k2);
  ASSERT_EQ(d->calls.size(), 2u);
  EXPECT_EQ(d->calls[0].peer, k1);
  EXPECT_EQ(d->calls[1].peer, k2);
  EXPECT_EQ(d->unread, (std::map<std::string, std::uint32_t>{{k1, 2}, {k2, 3}}));
  EXPECT_EQ(d->timers, (std::map<std::string, chat::disappearing::Timer>{{k1, {60, 1}}, {k2, {120, 2}}}));
  // Written again, every key is in its lower-case form.
  EXPECT_EQ(decode(encode(*d)), d);
}

// unread and timers are maps, where a later line for a key overwrites the earlier one; messages
// and contacts are lists, where a repeated line is added again.
TEST(BackupText, LaterUnreadAndTimerReplaceDuplicatesStay) {
  const std::string line = msg(kGoodMsg) + "\n";
  const auto d = decode("ostrelid-backup v=1\n" + line + line + "unread thread=" + kA +
                        " count=1\nunread thread=" + kA + " count=7\ntimer thread=" + kA +
                        " s=5 v=1\ntimer thread=" + kA +
                        " s=9 v=3\ncontact fp=f name= verified=0\n"
                        "contact fp=f name= verified=0\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->messages.size(), 2u);
  EXPECT_EQ(d->contacts.size(), 2u);
  EXPECT_EQ(d->unread.at(kA), 7u);
  EXPECT_EQ(d->timers.at(kA), (chat::disappearing::Timer{9, 3}));
}

TEST(BackupText, AtusFallsBackToMillisecondsWhenZero) {
  Data d;
  d.messages.push_back({kA, chat::ChatLine::make("x", true, "", 1500), std::nullopt});
  const std::string text = encode(d);
  EXPECT_NE(text.find(" atus=1500000 "), std::string::npos) << text;
  // Empty text still gets its field, because decode refuses a message without one.
  EXPECT_NE(text.find(" text=\n"), std::string::npos) << text;
  EXPECT_EQ(decode(text)->messages[0].line.at_us, 1500000);

  // A time in ms too large to scale is held at the end of the range.
  const auto huge =
      decode("ostrelid-backup v=1\n" +
             msg("id=h mine=1 at=9223372036854775807 atus=0 kind=TEXT status=SENT text="));
  // atus=0 is accepted on reading; the scaling, which would overflow at this size, takes place in
  // encode.
  ASSERT_TRUE(huge && huge->messages.size() == 1);
  EXPECT_NE(encode(*huge).find(" atus=9223372036854775807 "), std::string::npos);
}

TEST(BackupText, SafeImageIds) {
  struct Row {
    std::string id;
    bool safe;
  };
  // Lengths count bytes, so 128 z pass and 129 do not. A single leading dot is allowed, two dots
  // in a row are not. 0xd0 starts a two-byte character, which another 0xd0 cannot complete.
  const Row rows[] = {
      {"a", true},
      {"IMG_2024-05-17.jpg", true},
      {"фото٣.jpg", true},  // Cyrillic letters, an Arabic-Indic digit
      {"写真Ⅻ", true},      // ideographs, a letter number
      {"x²", true},         // an other number
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {".hidden", true},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a\nb", false},
      {"photo😀", false},
      {"\xff", false},
      {std::string(128, 'z'), true},
      {std::string(129, 'z'), false},
      {std::string(64, '\xd0') + "", false},  // cut sequences
  };
  for (const Row& r : rows) EXPECT_EQ(safe_image_id(r.id), r.safe) << r.id;
}

TEST(BackupText, Unb64IsStrict) {
  EXPECT_EQ(unb64(""), "");
  // Decodes to the two UTF-8 bytes of the letter ü.
  EXPECT_EQ(unb64("w7w="), "\xc3\xbc");
  EXPECT_FALSE(unb64("w7w"));
  // x stands for 110001, so the two spare bits before the padding are 01 instead of 00; w, which
  // is 110000, passes.
  EXPECT_FALSE(unb64("w7x="));
  EXPECT_FALSE(unb64("w7w=\n"));
  EXPECT_FALSE(unb64("w7-_"));
  EXPECT_FALSE(unb64("/w=="));  // one byte 0xff: not UTF-8
}

}  // namespace
}  // namespace ostrelid::backup
