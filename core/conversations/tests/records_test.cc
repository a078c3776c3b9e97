// The records' JSON forms with their key order, and the failure's text form.
#include <gtest/gtest.h>

#include "core/conversations/records.h"

namespace ostrelid::conversations {
namespace {

// A fixed received line for the cases below. The last argument of make is in milliseconds, so 5 ms
// and the 5000 µs set in at_us are the same instant; change them together.
ChatLine line() {
  ChatLine l = ChatLine::make("00000000000000aa", false, "hi", 5);
  l.at_us = 5000;
  return l;
}

TEST(Records, JsonFormsKeepTheirKeysInOrder) {
  // Taken from line_json itself, so the cases prove where a line is nested in its parent, not the
  // key order inside the line.
  const std::string last = line_json(line()).dump();
  const std::string key(64, 'a');
  struct Case {
    // The dump is compared as text, so moving a key fails a case even though the JSON would mean
    // the same. An absent name, timer or problem must appear as null, whereas a failure without a
    // detail leaves that key out.
    Json json;
    std::string want;
  } cases[] = {
      {to_json(Head{key, std::nullopt, "d", line(), 0, StandingView::kRequest}),
       R"({"key":")" + key + R"(","name":null,"display":"d","last":)" + last +
           R"(,"unread":0,"standing":"Request"})"},
      {to_json(CallEntry{"c1", key, "Ann", "d", chat::store::Direction::kDialed, 1234567, 9,
                         StandingView::kContact}),
       R"({"id":"c1","key":")" + key +
           R"(","name":"Ann","display":"d","direction":"DIALED","atMs":1234567,"durationSec":9,"standing":"Contact"})"},
      {to_json(Change{key, {line()}, {"x"}, 2, true, Timer{60, 3}, true}),
       R"({"key":")" + key + R"(","changed":[)" + last +
           R"(],"removed":["x"],"unread":2,"news":true,"timer":{"seconds":60,"version":3},"onScreen":true})"},
      {to_json(Change{key, {}, {}, 0, false, std::nullopt, false}),
       R"({"key":")" + key +
           R"(","changed":[],"removed":[],"unread":0,"news":false,"timer":null,"onScreen":false})"},
      {to_json(SendOutcome{{}, "NotTheirKey"}), R"({"lines":[],"problem":"NotTheirKey"})"},
      {to_json(SendOutcome{{}, std::nullopt}), R"({"lines":[],"problem":null})"},
      {to_json(ChatFailure::store("disk full")), R"({"kind":"Store","detail":"disk full"})"},
      {to_json(ChatFailure::not_a_contact()), R"({"kind":"NotAContact"})"},
      {to_json(ChatFailure::unavailable("no db")), R"({"kind":"Unavailable","detail":"no db"})"},
      {to_json(Restored{3, 2, 1}), R"({"messages":3,"calls":2,"contacts":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.want);
}

TEST(Records, FailureTextQuotesItsDetail) {
  struct Case {
    ChatFailure failure;
    std::string want;
  } cases[] = {
      {ChatFailure::no_such_person(), "NoSuchPerson"},
      {ChatFailure::too_large(), "TooLarge"},
      {ChatFailure::unreadable(), "Unreadable"},
      {ChatFailure::store("plain"), R"(Store("plain"))"},
      {ChatFailure::store("a \"b\" \\c"), R"(Store("a \"b\" \\c"))"},
      {ChatFailure::store("l\nr\rt\t"), R"(Store("l\nr\rt\t"))"},
      {ChatFailure::store(std::string("\x01\x1f", 2) + std::string(1, '\0')),
       R"(Store("\u{1}\u{1f}\u{0}"))"},
      {ChatFailure::unavailable("é ✓"), "Unavailable(\"é ✓\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.want);
}

TEST(Records, OutcomeAndFailureOfTheMessenger) {
  using chat::messenger::MessengerError;
  EXPECT_EQ(outcome_of({{}, chat::send::SendError::kNotRegistered}).problem, "NotRegistered");
  // An unreachable server is not reported as a problem, unlike a missing registration: the
  // outcome's problem stays empty.
  EXPECT_EQ(outcome_of({{}, chat::send::SendError::kUnreachable}).problem, std::nullopt);
  EXPECT_EQ(ChatFailure::of(MessengerError{MessengerError::Empty{}}), ChatFailure::empty());
  EXPECT_EQ(ChatFailure::of(MessengerError{MessengerError::TooLarge{}}), ChatFailure::too_large());
  // The store's detail must survive the conversion, not just the kind.
  EXPECT_EQ(ChatFailure::of(MessengerError{MessengerError::Store{"x"}}), ChatFailure::store("x"));
}

}  // namespace
}  // namespace ostrelid::conversations
