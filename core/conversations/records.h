// The records the interface receives from the chat commands: the list's
// heads, the call log's entries, the "chat-change" payload, the answer of a
// send, how a peer stands with the user, and the error of every chat
// command. Their JSON forms keep their keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chat/chat_line.h"
#include "core/chat/disappearing.h"
#include "core/chat/messenger/messenger.h"
#include "core/chat/store.h"

namespace ostrelid::conversations {

using chat::ChatLine;
using chat::disappearing::Timer;
using Json = nlohmann::ordered_json;

enum class StandingView : std::uint8_t { kContact = 0, kRequest = 1, kBlocked = 2 };
const char* word(StandingView standing);

struct Head {
  std::string key;
  std::optional<std::string> name;
  std::string display;
  ChatLine last;
  std::uint64_t unread = 0;
  StandingView standing = StandingView::kRequest;
};

struct CallEntry {
  std::string id;
  std::string key;
  std::optional<std::string> name;
  std::string display;
  chat::store::Direction direction = chat::store::Direction::kMissed;
  std::int64_t at_ms = 0;
  std::int64_t duration_sec = 0;
  StandingView standing = StandingView::kRequest;
};

// Change: one "chat-change" event for one conversation.
struct Change {
  std::string key;
  std::vector<ChatLine> changed;
  std::vector<std::string> removed;
  std::uint64_t unread = 0;
  bool news = false;
  std::optional<Timer> timer;
  bool on_screen = false;
};

struct SendOutcome {
  std::vector<ChatLine> lines;
  std::optional<std::string> problem;  // "NotRegistered", "NotTheirKey" or none
};
SendOutcome outcome_of(chat::messenger::Sent sent);

// ChatFailure: the error of every chat command, its variants in this order.
struct ChatFailure {
  enum class Kind : std::uint8_t {
    kUnavailable = 0,
    kNoSuchPerson = 1,
    kNotAContact = 2,
    kEmpty = 3,
    kStore = 4,
    kTooLarge = 5,
    kUnreadable = 6,
  };
  Kind kind = Kind::kStore;
  std::string detail;  // Unavailable and Store only

  static ChatFailure unavailable(std::string text) { return {Kind::kUnavailable, std::move(text)}; }
  static ChatFailure no_such_person() { return {Kind::kNoSuchPerson, {}}; }
  static ChatFailure not_a_contact() { return {Kind::kNotAContact, {}}; }
  static ChatFailure empty() { return {Kind::kEmpty, {}}; }
  static ChatFailure store(std::string text) { return {Kind::kStore, std::move(text)}; }
  static ChatFailure too_large() { return {Kind::kTooLarge, {}}; }
  static ChatFailure unreadable() { return {Kind::kUnreadable, {}}; }
  // of: a messenger failure; Store keeps its text.
  static ChatFailure of(const chat::messenger::MessengerError& error);

  bool has_detail() const { return kind == Kind::kUnavailable || kind == Kind::kStore; }
  const char* name() const;
  // text: the name alone, or Name("quoted detail") for the two with a text.
  std::string text() const;
  bool operator==(const ChatFailure&) const = default;
};

// quoted: the text between double quotes, '"' and '\' escaped with a
// backslash, \n \r \t, other controls below U+0020 as \u{hex}.
std::string quote_text(std::string_view text);

// Restored: what a restore added.
struct Restored {
  std::uint64_t messages = 0;
  std::uint64_t calls = 0;
  std::uint64_t contacts = 0;
  bool operator==(const Restored&) const = default;
};

Json line_json(const ChatLine& line);
Json to_json(StandingView standing);
Json to_json(const Head& head);
Json to_json(const CallEntry& entry);
Json to_json(const Change& change);
Json to_json(const SendOutcome& outcome);
// FailureRecord: {"kind": name} and, for Unavailable and Store, "detail".
Json to_json(const ChatFailure& failure);
Json to_json(const Restored& restored);

}  // namespace ostrelid::conversations
