/*
 * Joins the messenger, its history store and the contact session into the conversations the
 * interface shows. Reads come from the store with names and standings added from the session;
 * sends check the contact first, then go to the messenger or the outgoing seam. An arrival is
 * applied by the messenger, split by take into network follow-ups and a remainder, and turned by
 * change_of into a Change. The follow-ups of arrivals run in one background drain per peer, so the
 * interface gets its Change without waiting for the network. Backup and restore move the same data
 * out and in.
 */
#include "core/conversations/conversations.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/chat/envelope_text.h"
#include "core/chat/owned_files.h"
#include "core/chat/photo.h"
#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "engine/base/ascii.h"

namespace ostrelid::conversations {

using chat::Kind;
using chat::messenger::Messenger;
using runtime::Task;

namespace {

ChatFailure store_failure(const chat::store::StoreError& error) {
  return ChatFailure::store(error.text());
}

StandingView view_of(session::Standing standing) {
  switch (standing) {
    case session::kContact:
      return StandingView::kContact;
    case session::kBlocked:
      return StandingView::kBlocked;
    default:
      return StandingView::kRequest;
  }
}

// Lines a restore writes in one transaction.
constexpr std::size_t kRestoreChunk = 4096;

// restored_name: what a backed-up picture of the line is stored under. A
// photo is named by the picture it decodes as, and is not kept when it
// decodes as none: the opener may take a name or the content for a program.
std::optional<std::string> restored_name(const ChatLine& line,
                                         const std::vector<std::uint8_t>& bytes) {
  // Anything but a photo gets the neutral .img ending, whatever its real type or name.
  if (line.kind != Kind::kImage) return line.id + ".img";
  const auto type = chat::photo::photo_type(bytes);
  if (!type) return std::nullopt;
  return line.id + chat::photo::extension_of(*type);
}

// An empty file gives an empty vector; nothing means that it could not be opened or that reading
// broke off.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::shared_ptr<Conversations> Conversations::make(std::shared_ptr<session::Session> session,
                                                   std::shared_ptr<Messenger> messenger) {
  // The object is owned by a shared_ptr from the start, because queue_follow_ups calls
  // shared_from_this.
  return std::shared_ptr<Conversations>(new Conversations(std::move(session), std::move(messenger)));
}

void Conversations::set_outgoing(std::shared_ptr<Outgoing> outgoing) {
  std::lock_guard lock(outgoing_m_);
  outgoing_ = std::move(outgoing);
}

// Returns a copy of the pointer, so a caller can go on using it without the lock, even when
// set_outgoing replaces it meanwhile.
std::shared_ptr<Outgoing> Conversations::outgoing() const {
  std::lock_guard lock(outgoing_m_);
  return outgoing_;
}

// The gate in front of sending. A malformed key gives no_such_person; an unknown person and a
// blocked one both give not_a_contact.
Result<Fingerprint> Conversations::contact(const std::string& key) const {
  auto fp = Fingerprint::from_hex(key);
  if (!fp) return qn::fail(ChatFailure::no_such_person());
  if (!session_->name_of(key)) return qn::fail(ChatFailure::not_a_contact());
  if (session_->is_blocked(key)) return qn::fail(ChatFailure::not_a_contact());
  return *fp;
}

std::optional<std::string> Conversations::name_of(const std::string& key) const {
  return session_->name_of(key);
}

StandingView Conversations::standing(const std::string& key) const {
  // Asked first, so a blocked person who still has a name in the contacts shows as blocked.
  if (session_->is_blocked(key)) return StandingView::kBlocked;
  if (!session_->name_of(key)) return StandingView::kRequest;
  return StandingView::kContact;
}

std::optional<std::string> Conversations::on_screen() const {
  std::lock_guard lock(on_screen_m_);
  return on_screen_key_;
}

Result<void> Conversations::open(const std::string& key) {
  auto fp = Fingerprint::from_hex(key);
  if (!fp) return qn::fail(ChatFailure::no_such_person());
  // The parsed form is stored, since the arrival methods compare the key on screen with the hex of
  // the sender's fingerprint.
  const std::string hex = fp->hex();
  {
    // The conversation counts as on screen before its unread count is cleared, and on_screen_m_ is
    // released before the history is used.
    std::lock_guard lock(on_screen_m_);
    on_screen_key_ = hex;
  }
  auto h = messenger_->history();
  if (auto cleared = h->store().set_unread(hex, 0); !cleared) {
    return qn::fail(store_failure(cleared.error()));
  }
  // Showing the conversation is what starts the timers of its disappearing lines, measured from
  // the present wall clock.
  if (auto started = h->start_countdowns(hex, chat::wall_ms()); !started) {
    return qn::fail(store_failure(started.error()));
  }
  return {};
}

void Conversations::close() {
  std::lock_guard lock(on_screen_m_);
  on_screen_key_.reset();
}

Result<std::vector<ChatLine>> Conversations::page(const std::string& key,
                                                  std::optional<std::int64_t> before) {
  auto h = messenger_->history();
  // Without before this is the newest page; with it, the page that precedes that position.
  auto lines = before ? h->store().load_before(key, *before, kPageLines)
                      : h->store().load_latest(key, kPageLines);
  if (!lines) return qn::fail(store_failure(lines.error()));
  return std::move(*lines);
}

Result<std::vector<Head>> Conversations::heads() {
  std::map<std::string, std::int64_t> unread;
  std::vector<chat::store::ThreadLine> newest;
  {
    // Both lists are loaded through one history handle, which is given up at the end of this
    // block, before the session is asked for names and standings.
    auto h = messenger_->history();
    auto counts = h->store().load_unread();
    if (!counts) return qn::fail(store_failure(counts.error()));
    auto loaded = h->store().load_heads();
    if (!loaded) return qn::fail(store_failure(loaded.error()));
    unread = std::move(*counts);
    newest = std::move(*loaded);
  }
  std::vector<Head> out;
  out.reserve(newest.size());
  for (auto& [key, line] : newest) {
    auto fp = Fingerprint::from_hex(key);
    // A thread whose key is no fingerprint is left out of the list without failing the rest.
    if (!fp) continue;
    auto count = unread.find(key);
    out.push_back(Head{key, session_->name_of(key), fp->display(), std::move(line),
                       count == unread.end() || count->second < 0
                           ? 0
                           : static_cast<std::uint64_t>(count->second),
                       standing(key)});
  }
  return out;
}

Result<Timer> Conversations::timer(const std::string& key) {
  auto timer = messenger_->history()->store().timer(key);
  if (!timer) return qn::fail(store_failure(timer.error()));
  // A conversation with no stored timer reads as 0 seconds at version 0, the same default restore
  // compares against.
  return timer->value_or(Timer{0, 0});
}

Result<void> Conversations::delete_conversation(const std::string& key) {
  auto deleted = messenger_->history()->delete_thread(key);
  if (!deleted) return qn::fail(store_failure(deleted.error()));
  return {};
}

Result<std::vector<CallEntry>> Conversations::call_log() {
  auto calls = messenger_->history()->store().load_calls();
  if (!calls) return qn::fail(store_failure(calls.error()));
  std::vector<CallEntry> out;
  for (const auto& record : *calls) {
    auto fp = Fingerprint::from_hex(record.peer);
    // A record whose peer is no fingerprint is skipped, as there would be nothing to display for
    // it.
    if (!fp) continue;
    // The store keeps microseconds and the entry carries milliseconds, rounded down: 2,500,999
    // becomes 2,500.
    out.push_back(CallEntry{record.id, record.peer, session_->name_of(record.peer), fp->display(),
                            record.direction, record.at_us / 1000, record.duration,
                            standing(record.peer)});
  }
  return out;
}

Result<void> Conversations::delete_call(const std::string& id) {
  // The id is bound as a parameter, not pasted into the SQL. An id that matches no row still
  // counts as success.
  auto deleted = messenger_->history()->store().execute("DELETE FROM calls WHERE id = ?1", {id});
  if (!deleted) return qn::fail(store_failure(deleted.error()));
  return {};
}

std::optional<Json> Conversations::transfer_shown(const std::string& key, const std::string& id,
                                                  bool direct) {
  auto out = outgoing();
  if (!out) return std::nullopt;
  return out->shown_mine(key, id, direct);
}

Result<std::pair<std::vector<Change>, std::optional<std::int64_t>>> Conversations::sweep(
    std::int64_t now_ms) {
  auto h = messenger_->history();
  auto expired = h->sweep_expired(now_ms);
  if (!expired) return qn::fail(store_failure(expired.error()));
  std::vector<Change> changes;
  for (const auto& gone : *expired) {
    auto same = std::find_if(changes.begin(), changes.end(),
                             [&](const Change& c) { return c.key == gone.thread; });
    if (same != changes.end()) {
      same->removed.push_back(gone.id);
      continue;
    }
    // Read once per conversation, and after the sweep has removed all its lines, so the later ids
    // of the same thread need no new count.
    auto unread = h->unread(gone.thread);
    if (!unread) return qn::fail(store_failure(unread.error()));
    Change change;
    change.key = gone.thread;
    change.removed.push_back(gone.id);
    change.unread = *unread < 0 ? 0 : static_cast<std::uint64_t>(*unread);
    changes.push_back(std::move(change));
  }
  auto next = h->store().next_expiry();
  if (!next) return qn::fail(store_failure(next.error()));
  return std::pair{std::move(changes), *next};
}

Task<Result<ChatLine>> Conversations::send_file(std::string key, std::vector<std::uint8_t> bytes,
                                                std::string name) {
  // The cheap refusals come before any sending: the contact, then empty content, then the size
  // limit.
  auto peer = contact(key);
  if (!peer) co_return qn::fail(peer.error());
  if (bytes.empty()) co_return qn::fail(ChatFailure::empty());
  if (bytes.size() > kMaxFileBytes) co_return qn::fail(ChatFailure::too_large());
  auto out = outgoing();
  // With no carrier installed nothing can be sent, and the caller gets the unreadable failure.
  if (!out) co_return qn::fail(ChatFailure::unreadable());
  std::optional<std::string> file_name = std::move(name);
  auto line = co_await out->send_transfer(*peer, std::move(bytes), std::move(file_name), false,
                                          false);
  if (!line) co_return qn::fail(ChatFailure::of(line.error()));
  co_return std::move(*line);
}

// The picked bytes are never sent as they are: what photo::prepare returns goes out, and a picture
// it cannot prepare fails as unreadable.
Task<Result<ChatLine>> Conversations::send_photo(std::string key, std::vector<std::uint8_t> bytes) {
  auto peer = contact(key);
  if (!peer) co_return qn::fail(peer.error());
  // Named, not a temporary of the await: g++ 12 destroys such a lambda's
  // captures twice.
  auto prepare = [picked = std::move(bytes)]() { return chat::photo::prepare(picked); };
  // Preparing the picture runs on the blocking pool, so this coroutine's thread stays free
  // meanwhile.
  auto prepared = co_await messenger_->runtime().blocking(std::move(prepare));
  if (!prepared) co_return qn::fail(ChatFailure::unreadable());
  auto out = outgoing();
  if (!out) co_return qn::fail(ChatFailure::unreadable());
  // A photo travels without a name; send_file passes one.
  std::optional<std::string> no_name;
  auto line = co_await out->send_transfer(*peer, std::move(*prepared), std::move(no_name), true,
                                          false);
  if (!line) co_return qn::fail(ChatFailure::of(line.error()));
  co_return std::move(*line);
}

Task<Result<std::size_t>> Conversations::forward_line(std::string from, std::string id,
                                                      std::vector<std::string> targets) {
  std::vector<std::filesystem::path> folders;
  // The history handle lives only inside this lambda, so it is not held across the awaits below.
  auto found = [&] {
    auto h = messenger_->history();
    folders = h->file_folders();
    return h->line_in(from, id);
  }();
  // Two different outcomes: the store failed, or it worked and holds no such line in that
  // conversation.
  if (!found) co_return qn::fail(store_failure(found.error()));
  if (!*found) co_return qn::fail(ChatFailure::no_such_person());
  const ChatLine line = std::move(**found);

  std::vector<std::uint8_t> bytes;
  std::optional<chat::envelope::Place> place;
  if (line.kind == Kind::kImage || line.kind == Kind::kFile) {
    // An incoming file must be complete, while one of my own may be forwarded while it is still
    // being sent: at progress 0.6 a received file is refused and mine passes. Either needs a
    // stored path.
    if (!(line.progress >= 1.0f || line.mine) || !line.image_path) {
      co_return qn::fail(ChatFailure::unreadable());
    }
    // Only a file of the program's own folders: a link there may lead out.
    const auto confined = chat::confined_file(*line.image_path, folders);
    if (!confined) co_return qn::fail(ChatFailure::unreadable());
    // Read once, before the first send, so a file that cannot be read fails before any target has
    // received something.
    auto read = read_file(confined->string());
    if (!read) co_return qn::fail(ChatFailure::unreadable());
    bytes = std::move(*read);
  } else if (line.kind == Kind::kLocation) {
    // The coordinates are parsed back from the line's text, also ahead of the first send.
    place = chat::envelope::geo_parse(line.text);
    if (!place) co_return qn::fail(ChatFailure::unreadable());
  }

  std::size_t count = 0;
  // Targets past the limit are dropped without an error; the returned count shows how many were
  // served.
  if (targets.size() > kMaxForwardTargets) targets.resize(kMaxForwardTargets);
  for (const auto& key : targets) {
    auto peer = contact(key);
    // The first failure ends the whole forward. Targets before it already have their copy, and the
    // caller gets the error instead of the count.
    if (!peer) co_return qn::fail(peer.error());
    switch (line.kind) {
      case Kind::kText: {
        auto sent = co_await messenger_->send_text_as(*peer, line.text, true);
        if (!sent) co_return qn::fail(ChatFailure::of(sent.error()));
        break;
      }
      case Kind::kLocation: {
        auto sent = co_await messenger_->send_location(*peer, place->lat, place->lon, true);
        if (!sent) co_return qn::fail(ChatFailure::of(sent.error()));
        break;
      }
      case Kind::kImage:
      case Kind::kFile: {
        auto out = outgoing();
        if (!out) co_return qn::fail(ChatFailure::unreadable());
        const bool photo = line.kind == Kind::kImage;
        // Named arguments: g++ 12 mishandles temporaries of a co_await's call.
        std::optional<std::string> name;
        // For a file line the text holds its name, which goes along with the copy.
        if (!photo) name = line.text;
        // send_transfer takes the bytes over, so each target gets its own copy and the original
        // stays for the next one.
        std::vector<std::uint8_t> copy = bytes;
        auto sent = co_await out->send_transfer(*peer, std::move(copy), std::move(name), photo, true);
        if (!sent) co_return qn::fail(ChatFailure::of(sent.error()));
        break;
      }
      default:
        // Other kinds of line cannot be forwarded. This is reached at the first target, so nothing
        // has been sent.
        co_return qn::fail(ChatFailure::empty());
    }
    ++count;
  }
  co_return count;
}

// Handles a message that came by signalling. An empty result means that there is nothing to show,
// either because the messenger applied nothing or because the sender is blocked.
Task<Result<std::optional<Change>>> Conversations::arrived(signal::SignalMessage message) {
  // The key is taken once, so the messenger and the Change agree on what was on screen even if the
  // user switches meanwhile.
  auto key = on_screen();
  // The block check is handed in as a callback because the sender is known only once the messenger
  // has worked on the message.
  auto arrived = messenger_->arrived(message, key, shows_read(), [session = session_](
                                                                     const std::string& hex) {
    return session->is_blocked(hex);
  });
  if (!arrived) co_return qn::fail(ChatFailure::of(arrived.error()));
  if (!*arrived) co_return std::optional<Change>();
  const Fingerprint peer = (*arrived)->sender;
  const std::string hex = peer.hex();
  const bool shown = key && *key == hex;
  // Has to run before change_of: take moves the replies and wants out of applied, and change_of
  // then consumes what is left.
  auto follow = take(peer, (*arrived)->applied, shown);
  if (!follow) co_return std::optional<Change>();
  auto change = change_of(hex, std::move((*arrived)->applied), shown);
  // Stored first; what waits on the network follows.
  queue_follow_ups(peer, std::move(*follow));
  // Tested only after queueing, so the peer still gets its answers when the Change could not be
  // built.
  if (!change) co_return qn::fail(change.error());
  co_return std::optional<Change>(std::move(*change));
}

// The same steps as arrived, for text from a session whose peer is already known, so the block
// check can come first.
Task<Result<std::optional<Change>>> Conversations::arrived_on_session(Fingerprint peer,
                                                                      std::string text) {
  const std::string hex = peer.hex();
  // Before anything is applied: a peer blocked during a call or local link
  // writes nothing.
  if (session_->is_blocked(hex)) co_return std::optional<Change>();
  auto key = on_screen();
  const bool shown = key && *key == hex;
  auto applied = messenger_->arrived_on_session(peer, text, shown, shows_read());
  if (!applied) co_return qn::fail(ChatFailure::of(applied.error()));
  // take looks up the standing again, so a block set while the text was being applied still stops
  // the answers.
  auto follow = take(peer, *applied, shown);
  if (!follow) co_return std::optional<Change>();
  auto change = change_of(hex, std::move(*applied), shown);
  queue_follow_ups(peer, std::move(*follow));
  if (!change) co_return qn::fail(change.error());
  co_return std::optional<Change>(std::move(*change));
}

// Unlike the two arrival methods, this awaits the follow-ups itself and builds the Change
// afterwards. A failed follow-up is returned in place of the Change, and the caller says which
// conversation was on screen.
Task<Result<std::optional<Change>>> Conversations::settle(Fingerprint peer,
                                                          chat::incoming::Applied applied,
                                                          std::optional<std::string> on_screen_key) {
  const std::string hex = peer.hex();
  const bool shown = on_screen_key && *on_screen_key == hex;
  auto follow = take(peer, applied, shown);
  if (!follow) co_return std::optional<Change>();
  auto sent = co_await follow_up(peer, std::move(*follow));
  if (!sent) co_return qn::fail(sent.error());
  auto change = change_of(hex, std::move(applied), shown);
  if (!change) co_return qn::fail(change.error());
  co_return std::optional<Change>(std::move(*change));
}

// Adds newer work behind the waiting work, keeping its order. Ids to acknowledge again are kept
// once: a, b merged with b, c gives a, b, c. A flag set on either side stays set.
void Conversations::FollowUps::merge(FollowUps more) {
  for (auto& r : more.replies) replies.push_back(std::move(r));
  for (auto& w : more.wants) wants.push_back(std::move(w));
  for (auto& id : more.again) {
    if (std::find(again.begin(), again.end(), id) == again.end()) again.push_back(std::move(id));
  }
  contact = contact || more.contact;
  receipts = receipts || more.receipts;
}

// Splits off what has to go over the network and leaves the lines in applied. For a blocked peer
// it gives nothing, and callers then produce neither answers nor a Change.
std::optional<Conversations::FollowUps> Conversations::take(const Fingerprint& peer,
                                                            chat::incoming::Applied& applied,
                                                            bool shown) {
  const StandingView stand = standing(peer.hex());
  if (stand == StandingView::kBlocked) return std::nullopt;
  FollowUps f;
  f.contact = stand == StandingView::kContact;
  f.replies = std::move(applied.replies);
  f.wants = std::move(applied.wants);
  // Data signals are passed on for people who are not contacts too; the flag tells the messenger
  // which case it is.
  messenger_->data_signals(peer, applied.signals, f.contact);
  // Only a contact gets a receipt repeated, since a receipt tells the sender that this device is
  // there.
  if (f.contact && applied.ack_again) f.again.push_back(*applied.ack_again);
  // Read receipts are due only when something new arrived in the conversation the user is looking
  // at.
  f.receipts = shown && applied.news;
  return f;
}

// Builds what the interface has to redraw. It consumes applied, so it comes last among the steps
// that use it.
Result<Change> Conversations::change_of(const std::string& hex, chat::incoming::Applied applied,
                                        bool shown) {
  if (shown) {
    // New lines in an open conversation count as seen, so their timers start right away.
    auto started = messenger_->history()->start_countdowns(hex, chat::wall_ms());
    if (!started) return qn::fail(store_failure(started.error()));
    for (auto& line : *started) {
      // A line whose countdown just started may already be in the list in its older state. It is
      // replaced by id, so each line appears once and with its running timer.
      auto same = std::find_if(applied.changed.begin(), applied.changed.end(),
                               [&](const ChatLine& c) { return c.id == line.id; });
      if (same != applied.changed.end()) {
        *same = std::move(line);
      } else {
        applied.changed.push_back(std::move(line));
      }
    }
  }
  // Read after everything was applied, so the number covers the new lines as well.
  auto unread = messenger_->history()->unread(hex);
  if (!unread) return qn::fail(store_failure(unread.error()));
  Change change;
  change.key = hex;
  change.changed = std::move(applied.changed);
  change.removed = std::move(applied.removed);
  change.unread = *unread < 0 ? 0 : static_cast<std::uint64_t>(*unread);
  change.news = applied.news;
  change.timer = applied.timer;
  change.on_screen = shown;
  return change;
}

// Runs the network work of one or more arrivals in a fixed order: replies, wanted frames, repeated
// receipts, delivery receipts, read receipts.
Task<Result<void>> Conversations::follow_up(Fingerprint peer, FollowUps f) {
  using Wait = Messenger::Wait;
  // The result is dropped on purpose: a reply that fails must not hold back the wants and receipts
  // after it.
  if (!f.replies.empty()) (void)co_await messenger_->send(peer, f.replies, false, Wait::kFollowUp);
  if (auto out = outgoing()) co_await out->answer(peer, std::move(f.wants));
  // Someone who is not a contact gets replies and wanted frames, but no receipt of either kind.
  if (!f.contact) co_return Result<void>{};
  if (!f.again.empty()) co_await answer_again(peer, std::move(f.again));
  // Also without news: lines stored before a restart that no run has
  // acknowledged yet go with the next item of that peer, a repeat among them.
  auto acked = co_await messenger_->send_delivery_acks(peer);
  if (!acked) co_return qn::fail(ChatFailure::of(acked.error()));
  if (f.receipts) co_return co_await receipts_for(peer.hex());
  co_return Result<void>{};
}

// send_in_chunks sends ids to peer as receipts of kind R, a chunk each.
template <typename R>
Task<void> Conversations::send_in_chunks(Fingerprint peer, std::vector<std::string> ids) {
  // With a chunk of 3, seven ids go out as 3, 3 and 1. An empty list sends nothing, so callers
  // need no check of their own.
  for (std::size_t at = 0; at < ids.size(); at += chat::messenger::kReceiptChunk) {
    const std::size_t end = std::min(ids.size(), at + chat::messenger::kReceiptChunk);
    R receipt;
    receipt.ids.assign(ids.begin() + at, ids.begin() + end);
    std::vector<std::string> texts{chat::envelope::ChatEnvelope(std::move(receipt)).encode()};
    (void)co_await messenger_->send(peer, std::move(texts), false, Messenger::Wait::kFollowUp);
  }
}

// answer_again: lines that came again after their receipt went: the peer
// may have missed it, so it goes once more ("read" where the line was read
// and read receipts are on, else "dlv").
Task<void> Conversations::answer_again(Fingerprint peer, std::vector<std::string> ids) {
  const std::string hex = peer.hex();
  std::vector<std::string> read;
  if (shows_read()) {
    // The handle is released at the end of this block, before the sends below are awaited.
    auto h = messenger_->history();
    for (const auto& id : ids) {
      auto line = h->line_in(hex, id);
      // A line that is gone or cannot be loaded is left out of the read list, but its id still
      // goes out as delivered.
      if (line && *line && (*line)->status == chat::Status::kRead) read.push_back(id);
    }
  }
  // Every id is repeated as delivered first; those found read then follow in a second receipt.
  co_await send_in_chunks<chat::envelope::Dlv>(peer, std::move(ids));
  co_await send_in_chunks<chat::envelope::Read>(peer, std::move(read));
}

// Merges the work into what waits for this peer and starts a drain unless one is running. One
// drain per peer keeps its follow-ups in order and lets arrivals in a burst share a run.
void Conversations::queue_follow_ups(const Fingerprint& peer, FollowUps f) {
  const std::string hex = peer.hex();
  {
    std::lock_guard lock(follow_m_);
    follow_[hex].merge(std::move(f));
    // The peer is already marked, so a running drain will find the work merged just above.
    if (!draining_.insert(hex).second) return;
  }
  messenger_->runtime().spawn(drain(shared_from_this(), peer));
}

// Takes the object as a shared pointer, so it stays alive until the last follow-up is done, even
// if its owner lets go of it.
Task<void> Conversations::drain(std::shared_ptr<Conversations> self, Fingerprint peer) {
  const std::string hex = peer.hex();
  for (;;) {
    FollowUps f;
    {
      std::lock_guard lock(self->follow_m_);
      auto it = self->follow_.find(hex);
      if (it == self->follow_.end()) {
        // The mark is cleared under the same lock that found the queue empty. Cleared later, it
        // could make queue_follow_ups rely on a drain that is about to end, and that work would
        // stay behind.
        self->draining_.erase(hex);
        co_return;
      }
      // The work is moved out under the lock and run without it, so new arrivals can queue during
      // the network wait and are taken in the next round.
      f = std::move(it->second);
      self->follow_.erase(it);
    }
    // Failures of a follow-up are the next arrival's to mend: the runs
    // work from the store.
    (void)co_await self->follow_up(peer, std::move(f));
  }
}

std::size_t Conversations::follow_ups_pending() const {
  std::lock_guard lock(follow_m_);
  // Counts the peers whose drain is still running, not the single replies or receipts.
  return draining_.size();
}

Task<Result<void>> Conversations::receipts_for(std::string key) {
  auto peer = contact(key);
  // A person who is no contact, or read receipts turned off, is no error: nothing is sent and the
  // call succeeds.
  if (!peer || !shows_read()) co_return Result<void>{};
  auto run = co_await messenger_->receipts(*peer, Messenger::ReceiptKind::kRead);
  if (!run) co_return qn::fail(ChatFailure::of(run.error()));
  co_return Result<void>{};
}

// Collects everything to back up from the store and the contacts. Pictures are returned as pairs
// of id and path, so their content is not read here.
Result<std::pair<backup::Data, PictureList>> Conversations::backup() {
  backup::Data data;
  PictureList pictures;
  auto h = messenger_->history();
  auto& store = h->store();
  auto all = store.load_all();
  if (!all) return qn::fail(store_failure(all.error()));
  for (auto& [key, line] : *all) {
    // Lines with a timer are left out, so a backup does not outlive a disappearing message.
    if (line.ttl_sec > 0) continue;
    std::optional<std::string> image_id;
    // Only files of the program's own folders, by their resolved path.
    const auto confined =
        line.image_path ? chat::confined_file(*line.image_path, h->file_folders()) : std::nullopt;
    // A line whose picture lies outside those folders, or whose id is unsuitable as a file name,
    // is still backed up, just without a picture.
    if (confined) {
      std::string id = line.id + ".img";
      if (backup::safe_image_id(id)) {
        pictures.emplace_back(id, confined->string());
        image_id = std::move(id);
      }
    }
    data.messages.push_back(backup::Message{key, std::move(line), std::move(image_id)});
  }
  auto calls = store.load_calls();
  if (!calls) return qn::fail(store_failure(calls.error()));
  data.calls = std::move(*calls);
  auto unread = store.load_unread();
  if (!unread) return qn::fail(store_failure(unread.error()));
  for (const auto& [key, count] : *unread) {
    // Only positive counts are kept, so a negative one cannot turn into a large number in the
    // cast.
    if (count > 0) data.unread[key] = static_cast<std::uint32_t>(count);
  }
  auto timers = store.load_timers();
  if (!timers) return qn::fail(store_failure(timers.error()));
  data.timers = std::move(*timers);
  for (const auto& c : session_->contacts()) {
    data.contacts.push_back(backup::ContactEntry{c.key, c.name, c.verified});
  }
  return std::pair{std::move(data), std::move(pictures)};
}

// Merges a backup into what is already here: existing lines and calls are kept, unread counts only
// rise, and timers change only by the rule at the end. The result counts what was really added.
Result<Restored> Conversations::restore(const backup::Data& data, const PictureMap& pictures,
                                        const std::string& picture_dir) {
  Restored restored;
  for (const auto& entry : data.contacts) {
    auto added = session_->restore_contact(entry.fp, entry.name, entry.verified);
    // A contact that cannot be restored, or was not newly added, is just not counted; the rest
    // goes on.
    if (added && *added) ++restored.contacts;
  }

  auto h = messenger_->history();
  auto& store = h->store();
  auto ids = store.all_ids();
  if (!ids) return qn::fail(store_failure(ids.error()));

  bool dir_made = false;
  // The lines in transactions of kRestoreChunk: few commits, and a failure
  // costs at most its own chunk (on a full disk SQLite may roll a whole
  // transaction back); the chunks before it stay.
  for (std::size_t from = 0; from < data.messages.size(); from += kRestoreChunk) {
    // For example, 10,000 messages are written as 4,096, 4,096 and 1,808.
    const std::size_t to = std::min(data.messages.size(), from + kRestoreChunk);
    auto lines = store.transaction([&]() -> chat::store::StoreResult<void> {
      for (std::size_t i = from; i < to; ++i) {
        const auto& message = data.messages[i];
        // A line already stored wins over its copy in the backup, and a thread key that is no
        // fingerprint is skipped.
        if (ids->contains(message.line.id) || !Fingerprint::from_hex(message.thread)) continue;
        ChatLine line = message.line;
        // The backed-up path belongs to the place the backup was made. The line gets a path again
        // only once its picture has been written here.
        line.image_path.reset();
        if (message.image_id && pictures.contains(*message.image_id)) {
          const auto& bytes = pictures.at(*message.image_id);
          const auto name = restored_name(line, bytes);
          if (name && backup::safe_image_id(*name)) {
            // The folder is made when the first picture needs it. The call gives an error value,
            // so its negation means success, and after a failure the next picture tries again.
            if (!dir_made) dir_made = !files::make_private_directories(picture_dir);
            const std::string path = (std::filesystem::path(picture_dir) / *name).string();
            // A picture that cannot be written costs only the picture; the line is stored without
            // a path.
            if (dir_made && !files::write_atomically(
                                path, std::span<const unsigned char>(bytes.data(), bytes.size()))) {
              line.image_path = path;
            }
          }
        }
        if (auto written = store.upsert(message.thread, line); !written) return written;
        // Remembering the id also keeps out a second copy of the line within the same backup.
        ids->insert(line.id);
        ++restored.messages;
      }
      return {};
    });
    if (!lines) return qn::fail(store_failure(lines.error()));
  }

  auto calls = store.load_calls();
  if (!calls) return qn::fail(store_failure(calls.error()));
  std::set<std::string> call_ids;
  for (const auto& c : *calls) call_ids.insert(c.id);
  for (const auto& record : data.calls) {
    // Calls follow the same rule as lines: the stored record stays, and a repeated id in the
    // backup goes in once.
    if (call_ids.contains(record.id)) continue;
    if (auto inserted = store.insert_call(record); !inserted) {
      return qn::fail(store_failure(inserted.error()));
    }
    call_ids.insert(record.id);
    ++restored.calls;
  }

  auto unread = store.load_unread();
  if (!unread) return qn::fail(store_failure(unread.error()));
  for (const auto& [key, count] : data.unread) {
    auto stored = unread->find(key);
    const std::int64_t now = stored == unread->end() ? 0 : stored->second;
    // The count is only ever raised: 5 stored against 3 in the backup stays 5, while 7 in the
    // backup replaces it.
    if (static_cast<std::int64_t>(count) <= now) continue;
    auto written = store.execute("INSERT OR REPLACE INTO unread(thread, count) VALUES (?1, ?2)",
                                 {std::string_view(key), static_cast<std::int64_t>(count)});
    if (!written) return qn::fail(store_failure(written.error()));
  }

  for (const auto& [key, timer] : data.timers) {
    if (!Fingerprint::from_hex(key)) continue;
    auto stored = store.timer(key);
    if (!stored) return qn::fail(store_failure(stored.error()));
    const Timer now = stored->value_or(Timer{0, 0});
    // A higher version wins whatever its seconds, so version 3 with 0 seconds turns off a timer of
    // version 2. At equal versions a running timer beats none and the shorter one wins: 60 seconds
    // replaces 3,600, but 0 does not.
    const bool newer = timer.version > now.version;
    const bool better = timer.version == now.version && timer.seconds > 0 &&
                        (now.seconds <= 0 || timer.seconds < now.seconds);
    if (!newer && !better) continue;
    auto written = store.execute(
        "INSERT OR REPLACE INTO timers(thread, seconds, version) VALUES (?1, ?2, ?3)",
        {std::string_view(key), timer.seconds, static_cast<std::int64_t>(timer.version)});
    if (!written) return qn::fail(store_failure(written.error()));
  }
  return restored;
}

}  // namespace ostrelid::conversations
