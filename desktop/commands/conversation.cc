// The conversation commands: the list, pages, the timer, deleting, the call
// log. Each store step runs under the messenger's history lock and lets it
// go before any send.
#include "desktop/commands/chat.h"

namespace ostrelid::commands::chat_bodies {

using conversations::line_json;
using conversations::to_json;
using qn::identity::Fingerprint;
using runtime::Task;

namespace {

Json lines_json(const std::vector<conversations::ChatLine>& lines) {
  // Starts as an array so that an empty list answers [] and not null, as a default Json would;
  // list_json does the same.
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line_json(line));
  return out;
}

template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Runs the read receipts of chat_open; its outcome is not looked at.
Task<void> receipts(Facade c, std::string key) { (void)co_await c->receipts_for(std::move(key)); }

}  // namespace

Outcome chat_heads(const Facade& c) {
  auto heads = c->heads();
  if (!heads) return qn::fail(heads.error());
  return list_json(*heads);
}

Outcome chat_open(const Facade& c, const std::string& key) {
  if (auto opened = c->open(key); !opened) return qn::fail(opened.error());
  // open took the key, so it parses; the history keys conversations in
  // lower case.
  const std::string hex = Fingerprint::from_hex(key)->hex();
  auto page = c->page(hex);
  if (!page) return qn::fail(page.error());
  // Reached only once the page was read, so a failed open or page starts no receipts. The task
  // takes its own copies of the facade and the key, since the references here may be gone by the
  // time it runs.
  c->messenger().runtime().spawn(receipts(c, hex));
  return lines_json(*page);
}

Outcome chat_older(const Facade& c, const std::string& key, std::int64_t before) {
  auto page = c->page(key, before);
  if (!page) return qn::fail(page.error());
  return lines_json(*page);
}

Outcome chat_close(const Facade& c) {
  c->close();
  return Json(nullptr);
}

Outcome chat_timer(const Facade& c, const std::string& key) {
  auto timer = c->timer(key);
  if (!timer) return qn::fail(timer.error());
  // The timer's to_json gives JSON text; parsing it makes the answer an object instead of a quoted
  // string.
  return Json::parse(chat::disappearing::to_json(*timer));
}

// Sets the timer through the messenger, then builds the Change from the resulting line, the unread
// count and the timer, so the answer alone carries the new state of the conversation.
Task<Outcome> chat_set_timer(Facade c, std::string key, std::int64_t seconds) {
  auto peer = c->contact(key);
  if (!peer) co_return qn::fail(peer.error());
  // The messenger gives nothing for these, which would read as unchanged.
  if (seconds < 0 || seconds > kMaxTimerSeconds) co_return qn::fail(ChatFailure::empty());
  const std::string hex = peer->hex();
  auto set = co_await c->messenger().set_timer(*peer, seconds);
  if (!set) co_return qn::fail(ChatFailure::of(set.error()));
  // Two layers: an outer failure was answered above, and an empty inner value is answered as null,
  // with no Change built.
  if (!*set) co_return Json(nullptr);
  auto unread = c->messenger().history()->unread(hex);
  if (!unread) co_return qn::fail(ChatFailure::store(unread.error().text()));
  conversations::Change change;
  change.key = hex;
  change.changed.push_back(std::move((*set)->line));
  // Clamped before the cast: -1 would otherwise become 18446744073709551615.
  change.unread = *unread < 0 ? 0 : static_cast<std::uint64_t>(*unread);
  change.timer = (*set)->timer;
  // Compared with the parsed key's own hex and not with the caller's text, whose letters may be in
  // another case.
  change.on_screen = c->on_screen() == hex;
  co_return to_json(change);
}

Task<Outcome> chat_delete(Facade c, std::string key, std::string id, bool everyone) {
  // Only the form of the key is checked here, while chat_set_timer asks the facade for the
  // contact.
  auto peer = Fingerprint::from_hex(key);
  if (!peer) co_return qn::fail(ChatFailure::no_such_person());
  if (everyone) {
    // Both outcomes of this branch return, so the id can be moved away; the local delete below
    // still has it when this branch is not taken.
    auto deleted = co_await c->messenger().delete_for_everyone(*peer, std::move(id));
    if (!deleted) co_return qn::fail(ChatFailure::of(deleted.error()));
    co_return Json(*deleted);
  }
  auto deleted = c->messenger().history()->delete_line(peer->hex(), id, false);
  if (!deleted) co_return qn::fail(ChatFailure::store(deleted.error().text()));
  co_return Json(*deleted);
}

Outcome chat_delete_conversation(const Facade& c, const std::string& key) {
  if (auto deleted = c->delete_conversation(key); !deleted) return qn::fail(deleted.error());
  return Json(nullptr);
}

Outcome call_log(const Facade& c) {
  auto entries = c->call_log();
  if (!entries) return qn::fail(entries.error());
  return list_json(*entries);
}

Outcome call_log_delete(const Facade& c, const std::string& id) {
  if (auto deleted = c->delete_call(id); !deleted) return qn::fail(deleted.error());
  return Json(nullptr);
}

}  // namespace ostrelid::commands::chat_bodies
