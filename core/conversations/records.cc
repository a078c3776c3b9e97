/*
 * Turns chat records into the ordered JSON the interface reads, and messenger results into
 * SendOutcome and ChatFailure. The larger JSON forms are built from the small helpers for lines,
 * standings and optional texts, so a change in a helper shows in each record that uses it. Keys
 * come out in the order they are assigned, so moving an assignment changes the output. An absent
 * name, timer or problem is written as null, while a failure without a text has no detail key.
 */
#include "core/conversations/records.h"

#include <cstdio>

namespace ostrelid::conversations {

const char* word(StandingView standing) {
  switch (standing) {
    case StandingView::kContact:
      return "Contact";
    case StandingView::kRequest:
      return "Request";
    case StandingView::kBlocked:
      return "Blocked";
  }
  return "Request";
}

// Two reasons are named as problems; with another reason, or none, the problem stays empty and the
// lines alone are the answer.
SendOutcome outcome_of(chat::messenger::Sent sent) {
  SendOutcome out{std::move(sent.lines), std::nullopt};
  if (sent.reason == chat::send::SendError::kNotRegistered) out.problem = "NotRegistered";
  if (sent.reason == chat::send::SendError::kNotTheirKey) out.problem = "NotTheirKey";
  return out;
}

// Store and Empty are tested for by type and what is left becomes TooLarge, so a new alternative
// in MessengerError would also come out as TooLarge until it gets a test here.
ChatFailure ChatFailure::of(const chat::messenger::MessengerError& error) {
  using E = chat::messenger::MessengerError;
  if (const auto* s = std::get_if<E::Store>(&error.value)) return store(s->text);
  return std::holds_alternative<E::Empty>(error.value) ? empty() : too_large();
}

const char* ChatFailure::name() const {
  switch (kind) {
    case Kind::kUnavailable:
      return "Unavailable";
    case Kind::kNoSuchPerson:
      return "NoSuchPerson";
    case Kind::kNotAContact:
      return "NotAContact";
    case Kind::kEmpty:
      return "Empty";
    case Kind::kStore:
      return "Store";
    case Kind::kTooLarge:
      return "TooLarge";
    case Kind::kUnreadable:
      return "Unreadable";
  }
  return "Store";
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string ChatFailure::text() const {
  std::string out = name();
  if (has_detail()) out += "(" + quote_text(detail) + ")";
  return out;
}

// chat::to_json gives JSON text; parsing it back lets the line nest as a value instead of as a
// quoted string.
Json line_json(const ChatLine& line) { return Json::parse(chat::to_json(line)); }

Json to_json(StandingView standing) { return word(standing); }

namespace {
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace

Json to_json(const Head& head) {
  Json j = Json::object();
  j["key"] = head.key;
  j["name"] = optional_text(head.name);
  j["display"] = head.display;
  j["last"] = line_json(head.last);
  j["unread"] = head.unread;
  j["standing"] = to_json(head.standing);
  return j;
}

Json to_json(const CallEntry& entry) {
  Json j = Json::object();
  j["id"] = entry.id;
  j["key"] = entry.key;
  j["name"] = optional_text(entry.name);
  j["display"] = entry.display;
  j["direction"] = std::string(chat::store::word(entry.direction));
  j["atMs"] = entry.at_ms;
  j["durationSec"] = entry.duration_sec;
  j["standing"] = to_json(entry.standing);
  return j;
}

Json to_json(const Change& change) {
  Json j = Json::object();
  j["key"] = change.key;
  // Starting from an explicit array makes a change without lines print [] and not null.
  Json changed = Json::array();
  for (const auto& line : change.changed) changed.push_back(line_json(line));
  j["changed"] = std::move(changed);
  j["removed"] = change.removed;
  j["unread"] = change.unread;
  j["news"] = change.news;
  j["timer"] = change.timer ? Json::parse(chat::disappearing::to_json(*change.timer)) : Json(nullptr);
  j["onScreen"] = change.on_screen;
  return j;
}

Json to_json(const SendOutcome& outcome) {
  Json j = Json::object();
  Json lines = Json::array();
  for (const auto& line : outcome.lines) lines.push_back(line_json(line));
  j["lines"] = std::move(lines);
  j["problem"] = optional_text(outcome.problem);
  return j;
}

Json to_json(const ChatFailure& failure) {
  Json j = Json::object();
  j["kind"] = failure.name();
  if (failure.has_detail()) j["detail"] = failure.detail;
  return j;
}

Json to_json(const Restored& restored) {
  Json j = Json::object();
  j["messages"] = restored.messages;
  j["calls"] = restored.calls;
  j["contacts"] = restored.contacts;
  return j;
}

}  // namespace ostrelid::conversations
