/*
 * Tests the text channel and the two parts under it, the UTF-8 check and the wire form of a text,
 * with the time passed in as a plain number. The tests play the peer: they build packet bodies by
 * hand, feed them to on_payload and draw what the channel would send through next. Both ways meet
 * in the channel's state, since a received text queues an acknowledgement that goes out before the
 * channel's own texts, and a received acknowledgement ends a text's resends. Drawing a packet
 * changes that state, so the order and the times of the calls are part of each test.
 */
#include "engine/call/chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::call {
namespace {

using qn::net::PacketType;

// Takes two digits at a time, so "c3a9" gives the bytes c3 and a9. An odd last digit is dropped,
// and stoi throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> hex(const std::string& h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(std::stoi(h.substr(i, 2), 0, 16));
  return v;
}

// Lets a test write ill-formed UTF-8 as readable digits. Building from iterators keeps zero bytes,
// which a C string would end at.
std::string hex_text(const std::string& h) {
  auto v = hex(h);
  return std::string(v.begin(), v.end());
}

// Encodes through TextMessage, which checks neither the id nor the UTF-8 when encoding. The tests
// for malformed input depend on that: they build bodies with id 0 and with overlong bytes here.
std::vector<std::uint8_t> text_body(std::uint64_t id, const std::string& text,
                                    std::uint64_t time = 5) {
  TextMessage m{id, time, text};
  std::vector<std::uint8_t> b(kTextHeaderBytes + text.size());
  EXPECT_EQ(m.encode(b.data(), b.size()), b.size());
  return b;
}

// An acknowledgement is the text's id alone, 8 bytes with the highest first: i = 0 shifts by 56
// and i = 7 by 0, so id 0x0102 ends in 01 02.
std::vector<std::uint8_t> ack_body(std::uint64_t id) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
  return b;
}

// One packet from next_outbound, or none.
struct Packet {
  bool any = false;
  // Bye is a type that no test here expects, so a type left unset fails the comparison.
  PacketType type = PacketType::Bye;
  std::vector<std::uint8_t> body;
};

// The default capacity of 944 is the 16-byte header plus the longest text, 928 bytes. Each call
// that yields a packet uses it up, so a test must keep the result if it wants to look at it twice.
Packet next(ChatChannel& c, std::uint64_t now, std::size_t capacity = 944) {
  Packet p;
  std::vector<std::uint8_t> buf(capacity);
  std::size_t len = 0;
  p.any = c.next_outbound(now, &p.type, buf.data(), buf.size(), &len);
  if (p.any) p.body.assign(buf.begin(), buf.begin() + len);
  return p;
}

// Works for texts and acknowledgements alike, as both begin with the id, highest byte first. The
// body must have at least 8 bytes, so callers check that there is a packet first.
std::uint64_t id_of(const Packet& p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p.body[i];
  return v;
}

TEST(Utf8, WellFormedness) {
  struct Row {
    const char* hex;
    bool ok;
    const char* what;
  };
  // Most rows sit right at a limit. Overlong forms carry a value that fits fewer bytes: e09fbf
  // works out as 0x7ff, which two bytes can hold. f4908080 gives 0x110000, one past the last code
  // point.
  const Row rows[] = {
      {"", true, "empty"},
      {"48656c6c6f", true, "ASCII"},
      {"c3a9", true, "2-byte"},
      {"e282ac", true, "3-byte"},
      {"f09f9880", true, "4-byte"},
      {"f48fbfbf", true, "U+10FFFF"},
      {"ed9fbf", true, "U+D7FF, below the surrogates"},
      {"ee8080", true, "U+E000, above the surrogates"},
      {"c280", true, "U+0080, smallest 2-byte"},
      {"c080", false, "overlong NUL"},
      {"c1bf", false, "overlong 2-byte"},
      {"e080af", false, "overlong 3-byte"},
      {"e09fbf", false, "overlong U+07FF"},
      {"f08fbfbf", false, "overlong 4-byte"},
      {"eda080", false, "surrogate D800"},
      {"edbfbf", false, "surrogate DFFF"},
      {"f4908080", false, "above U+10FFFF"},
      {"f5808080", false, "lead F5"},
      {"f880808080", false, "5-byte lead"},
      {"ff", false, "FF"},
      {"80", false, "lone continuation"},
      {"41bf", false, "stray continuation after ASCII"},
      {"e282", false, "cut short"},
      {"61c3", false, "ends inside a sequence"},
      {"c341", false, "bad continuation"},
      {"f09f98", false, "4-byte cut short"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto b = hex(r.hex);
    // For the empty row data() may be null, so a length of 0 has to be accepted without reading.
    EXPECT_EQ(valid_utf8(b.data(), b.size()), r.ok);
  }
}

TEST(TextMessage, WireForm) {
  // Every byte of the id and the time differs, so a swapped field or a wrong byte order would
  // show. The size is 8 + 8 + 2 = 18.
  TextMessage m{0x0102030405060708, 0x1112131415161718, "hi"};
  std::uint8_t buf[18];
  ASSERT_EQ(m.encode(buf, sizeof buf), 18u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 18), hex("01020304050607081112131415161718"
                                                          "6869"));
  EXPECT_EQ(m.encode(buf, 17), 0u);
  EXPECT_EQ(m.encode(nullptr, 18), 0u);
  // The buffer has ample room, so the refusal can come only from the text being over 928 bytes.
  TextMessage big{1, 0, std::string(929, 'a')};
  std::vector<std::uint8_t> room(2000);
  EXPECT_EQ(big.encode(room.data(), room.size()), 0u);

  struct Row {
    std::vector<std::uint8_t> body;
    bool ok;
    const char* what;
  };
  auto max = text_body(7, std::string(928, 'x'));
  auto over = max;
  // The oversized body is made by adding a byte to the longest valid one, because encode refuses
  // to produce it.
  over.push_back('x');
  // A bare 16-byte header is a valid, empty text; id 0 is refused, and so is anything shorter, too
  // long or not UTF-8.
  const Row rows[] = {
      {hex("01020304050607081112131415161718"
           "6869"),
       true, "text"},
      {hex("00000000000000091112131415161718"), true, "empty text"},
      {hex("000000000000000911121314151617"), false, "15 bytes"},
      {hex("00000000000000001112131415161718"
           "6869"),
       false, "id 0"},
      {hex("00000000000000091112131415161718"
           "c080"),
       false, "overlong"},
      {max, true, "928 bytes of text"},
      {over, false, "929 bytes of text"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TextMessage out;
    EXPECT_EQ(TextMessage::decode(r.body.data(), r.body.size(), &out), r.ok);
  }
  TextMessage out;
  auto b =
      hex("01020304050607081112131415161718"
          "6869");
  ASSERT_TRUE(TextMessage::decode(b.data(), b.size(), &out));
  EXPECT_EQ(out.id, 0x0102030405060708u);
  EXPECT_EQ(out.time, 0x1112131415161718u);
  EXPECT_EQ(out.text, "hi");
}

TEST(ChatChannel, SendRefusesBadTexts) {
  ChatChannel c;
  // The last entry starts with good text and ends in a cut sequence, so the check has to cover the
  // whole string.
  const std::string refused[] = {"",
                                 std::string(929, 'a'),
                                 hex_text("c080"),
                                 hex_text("eda080"),
                                 hex_text("f4908080"),
                                 hex_text("80"),
                                 "ok" + hex_text("e282")};
  for (const auto& t : refused) EXPECT_EQ(c.send(t, 0), 0u);
  EXPECT_FALSE(next(c, 0).any);  // nothing was queued
  EXPECT_NE(c.send(std::string(928, 'a'), 0), 0u);
}

TEST(ChatChannel, IdsAreConsecutiveFromARandomOddStart) {
  ChatChannel a, b;
  std::uint64_t a1 = a.send("one", 0), a2 = a.send("two", 0);
  std::uint64_t b1 = b.send("one", 0);
  // An odd start cannot be 0, the value that send returns for a refusal and that decode rejects.
  EXPECT_EQ(a1 % 2, 1u);
  EXPECT_EQ(b1 % 2, 1u);
  EXPECT_EQ(a2, a1 + 1);
  EXPECT_NE(a1, b1);  // 2^-63 chance of a false failure
  // The packet carries the id, the queue time and the text.
  Packet p = next(a, 70);
  ASSERT_TRUE(p.any);
  EXPECT_EQ(p.type, PacketType::Text);
  TextMessage m;
  ASSERT_TRUE(TextMessage::decode(p.body.data(), p.body.size(), &m));
  EXPECT_EQ(m.id, a1);
  // The packet was drawn at 70 but carries 0: the time is when the text was queued, not when it
  // was sent.
  EXPECT_EQ(m.time, 0u);
  EXPECT_EQ(m.text, "one");
}

TEST(ChatChannel, ResendScheduleAndGiveUp) {
  ChatChannel c;
  // A queue time other than 0 shows that the schedule counts from queuing and not from the start
  // of the clock.
  const std::uint64_t q = 1000;  // queued at
  std::uint64_t id = c.send("hello", q);
  // Sends at 0, 0.4, 1.2, 2.8, 6.0 and 10.0 s; given up at the first call
  // at or after 14.0 s.
  struct Row {
    std::uint64_t at;
    bool sends;
  };
  // The gaps double from 400 to 3200 ms and then stay at 4000: 400 + 800 + 1600 + 3200 + 4000 =
  // 10000. Each send is paired with a call 1 ms earlier that must stay silent. The rows have to
  // stay in time order, since every call acts on the same channel.
  const Row rows[] = {{0, true},     {1, false},    {399, false},  {400, true},   {1199, false},
                      {1200, true},  {2799, false}, {2800, true},  {5999, false}, {6000, true},
                      {9999, false}, {10000, true}, {13999, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    Packet p = next(c, q + r.at);
    EXPECT_EQ(p.any, r.sends);
    if (p.any) {
      EXPECT_EQ(id_of(p), id);
    }
    EXPECT_TRUE(c.take_failed().empty());
  }
  // This call is what gives the text up; nothing is reported until the channel is asked for a
  // packet.
  EXPECT_FALSE(next(c, q + 14000).any);
  EXPECT_EQ(c.take_failed(), std::vector<std::uint64_t>{id});
  EXPECT_TRUE(c.take_failed().empty());  // reported once
  EXPECT_FALSE(c.delivered(id));
  EXPECT_FALSE(next(c, q + 60000).any);
  // A late acknowledgement of a given-up text changes nothing.
  auto ack = ack_body(id);
  // The result says that the packet was well formed, not that it had an effect. A reported failure
  // is final, so the text must not turn into a delivered one afterwards.
  EXPECT_TRUE(c.on_payload(PacketType::TextAck, ack.data(), ack.size(), q + 60000));
  EXPECT_FALSE(c.delivered(id));
}

TEST(ChatChannel, AcknowledgementEndsResends) {
  ChatChannel c;
  std::uint64_t id = c.send("x", 0), other = c.send("y", 0);
  ASSERT_TRUE(next(c, 0).any);
  ASSERT_TRUE(next(c, 0).any);
  auto ack = ack_body(id);
  EXPECT_TRUE(c.on_payload(PacketType::TextAck, ack.data(), ack.size(), 10));
  EXPECT_TRUE(c.delivered(id));
  EXPECT_FALSE(c.delivered(other));
  // Both texts were first sent at 0, so both would be due again at 400. One packet for y and then
  // none shows that x has been dropped from the schedule.
  Packet p = next(c, 400);
  ASSERT_TRUE(p.any);
  EXPECT_EQ(id_of(p), other);
  EXPECT_FALSE(next(c, 400).any);
  // Malformed and unknown acknowledgements.
  auto ack7 = std::vector<std::uint8_t>(ack.begin(), ack.begin() + 7);
  auto ack9 = ack;
  ack9.push_back(0);
  EXPECT_FALSE(c.on_payload(PacketType::TextAck, ack7.data(), 7, 10));
  EXPECT_FALSE(c.on_payload(PacketType::TextAck, ack9.data(), 9, 10));
  // An id that was never sent is accepted as well formed but must not be recorded as delivered.
  auto unknown = ack_body(other + 100);
  EXPECT_TRUE(c.on_payload(PacketType::TextAck, unknown.data(), 8, 10));
  EXPECT_FALSE(c.delivered(other + 100));
  EXPECT_TRUE(c.delivered(id));
  // The body is a valid acknowledgement, so the refusal is due to the packet type alone.
  EXPECT_FALSE(c.on_payload(PacketType::Voice, ack.data(), 8, 10));
}

TEST(ChatChannel, ReceivingAcknowledgesFirst) {
  ChatChannel c;
  // Queued before anything arrives, yet it must go out after all three acknowledgements.
  std::uint64_t mine = c.send("mine", 0);
  auto t1 = text_body(11, "a"), t2 = text_body(12, "b"), t1again = t1;
  ASSERT_TRUE(c.on_payload(PacketType::Text, t1.data(), t1.size(), 0));
  ASSERT_TRUE(c.on_payload(PacketType::Text, t2.data(), t2.size(), 0));
  ASSERT_TRUE(c.on_payload(PacketType::Text, t1again.data(), t1again.size(), 0));
  // A repeat is acknowledged again, delivered once.
  EXPECT_EQ(c.duplicates(), 1u);
  // An acknowledgement does not fit in 7 bytes and stays queued.
  EXPECT_FALSE(next(c, 0, 7).any);
  std::vector<std::uint64_t> acked;
  for (int i = 0; i < 3; ++i) {
    Packet p = next(c, 0);
    ASSERT_TRUE(p.any);
    ASSERT_EQ(p.type, PacketType::TextAck);
    ASSERT_EQ(p.body.size(), 8u);
    acked.push_back(id_of(p));
  }
  // Acknowledgements leave in order of arrival, and the repeated 11 gets its own: the first one
  // may have been lost on the way.
  EXPECT_EQ(acked, (std::vector<std::uint64_t>{11, 12, 11}));
  Packet p = next(c, 0);
  ASSERT_TRUE(p.any);
  EXPECT_EQ(p.type, PacketType::Text);
  EXPECT_EQ(id_of(p), mine);

  TextMessage m;
  ASSERT_TRUE(c.next_received(&m));
  EXPECT_EQ(m.id, 11u);
  EXPECT_EQ(m.text, "a");
  ASSERT_TRUE(c.next_received(&m));
  EXPECT_EQ(m.id, 12u);
  EXPECT_FALSE(c.next_received(&m));
}

TEST(ChatChannel, MalformedTextsAreNotAcknowledged) {
  ChatChannel c;
  auto zero = text_body(0, "hi");
  auto bad = text_body(5, hex_text("c080"));
  auto empty = text_body(6, "");
  EXPECT_FALSE(c.on_payload(PacketType::Text, zero.data(), zero.size(), 0));
  EXPECT_FALSE(c.on_payload(PacketType::Text, bad.data(), bad.size(), 0));
  // Cuts the body to 15 bytes, one short of the header.
  EXPECT_FALSE(c.on_payload(PacketType::Text, zero.data(), 15, 0));
  EXPECT_FALSE(c.on_payload(PacketType::Text, nullptr, 0, 0));
  // One check covers all four refusals: an acknowledgement left by any of them would come out
  // here.
  EXPECT_FALSE(next(c, 0).any);
  // An empty text is well formed and delivered as such.
  EXPECT_TRUE(c.on_payload(PacketType::Text, empty.data(), empty.size(), 0));
  Packet p = next(c, 0);
  ASSERT_TRUE(p.any);
  EXPECT_EQ(id_of(p), 6u);
  TextMessage m;
  ASSERT_TRUE(c.next_received(&m));
  EXPECT_EQ(m.text, "");
}

TEST(ChatChannel, DuplicateWindowHolds256Ids) {
  ChatChannel c;
  TextMessage m;
  // The text and its acknowledgement are taken out in every round, so neither queue reaches its
  // own bound and the window of remembered ids is what gets tested.
  for (std::uint64_t id = 1; id <= 257; ++id) {
    auto b = text_body(id, "t");
    ASSERT_TRUE(c.on_payload(PacketType::Text, b.data(), b.size(), 0));
    ASSERT_TRUE(c.next_received(&m));
    ASSERT_TRUE(next(c, 0).any);  // its acknowledgement
  }
  auto b2 = text_body(2, "t"), b1 = text_body(1, "t");
  // Id 2 has to be tried before id 1. Once id 1 is accepted as new it enters the window again and
  // could push out id 2, by then the oldest.
  c.on_payload(PacketType::Text, b2.data(), b2.size(), 0);
  EXPECT_FALSE(c.next_received(&m));  // id 2 is still remembered
  c.on_payload(PacketType::Text, b1.data(), b1.size(), 0);
  EXPECT_TRUE(c.next_received(&m));  // id 1 has left the window
  EXPECT_EQ(m.id, 1u);
}

// The received queue is bounded: past the bound a new text is neither kept
// nor acknowledged, so the sender's resend brings it once there is room.
TEST(ChatChannel, ReceivedQueueBound) {
  ChatChannel c;
  // Nothing is collected in this loop, so the last text finds the queue full. on_payload still
  // returns true for it, as the packet itself is well formed.
  for (std::uint64_t id = 1; id <= ChatChannel::kMaxReceived + 1; ++id) {
    auto b = text_body(id, "t");
    ASSERT_TRUE(c.on_payload(PacketType::Text, b.data(), b.size(), 0));
  }
  std::uint64_t acks = 0, last = 0;
  // Counts the acknowledgements and keeps the last id; it must be kMaxReceived, as the text beyond
  // the bound gets none.
  for (Packet p = next(c, 0); p.any; p = next(c, 0)) ++acks, last = id_of(p);
  EXPECT_EQ(acks, ChatChannel::kMaxReceived);
  EXPECT_EQ(last, ChatChannel::kMaxReceived);
  TextMessage m;
  // Taking one text makes room for exactly one, which the resend below then fills.
  ASSERT_TRUE(c.next_received(&m));
  auto again = text_body(ChatChannel::kMaxReceived + 1, "t");
  ASSERT_TRUE(c.on_payload(PacketType::Text, again.data(), again.size(), 0));
  Packet p = next(c, 0);
  ASSERT_TRUE(p.any);
  EXPECT_EQ(id_of(p), ChatChannel::kMaxReceived + 1);
  std::size_t held = 0;
  while (c.next_received(&m)) ++held;
  EXPECT_EQ(held, ChatChannel::kMaxReceived);
  // m still holds the last text taken, which shows that the resend joined the end of the queue.
  EXPECT_EQ(m.id, ChatChannel::kMaxReceived + 1);
  // The refused text must not be remembered as seen, or its resend would count as a duplicate and
  // never be delivered.
  EXPECT_EQ(c.duplicates(), 0u);
}

// Pending acknowledgements are bounded the same way.
TEST(ChatChannel, PendingAckBound) {
  ChatChannel c;
  TextMessage m;
  for (std::uint64_t id = 1; id <= ChatChannel::kMaxPendingAcks + 1; ++id) {
    auto b = text_body(id, "t");
    ASSERT_TRUE(c.on_payload(PacketType::Text, b.data(), b.size(), 0));
    // Emptying the received queue each time leaves the acknowledgements as the one thing that
    // piles up.
    while (c.next_received(&m)) {
    }
  }
  EXPECT_EQ(m.id, ChatChannel::kMaxPendingAcks);  // the last one was not taken
  std::size_t acks = 0;
  while (next(c, 0).any) ++acks;
  EXPECT_EQ(acks, ChatChannel::kMaxPendingAcks);
}

// Acknowledged ids are remembered for the newest kMaxDeliveredIds texts.
TEST(ChatChannel, DeliveredIdsBound) {
  ChatChannel c;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < ChatChannel::kMaxDeliveredIds + 1; ++i) {
    ids.push_back(c.send("t", 0));
    auto ack = ack_body(ids.back());
    // The text is acknowledged before it was ever drawn for sending, and that counts as delivery
    // too.
    ASSERT_TRUE(c.on_payload(PacketType::TextAck, ack.data(), 8, 0));
  }
  // One id more than the bound pushes out the oldest, so ids[1] is now the oldest one remembered.
  EXPECT_FALSE(c.delivered(ids.front()));
  EXPECT_TRUE(c.delivered(ids[1]));
  EXPECT_TRUE(c.delivered(ids.back()));
  // Forgetting an id must not bring its text back: nothing is left to send.
  EXPECT_FALSE(next(c, 0).any);
}

}  // namespace
}  // namespace qn::call
