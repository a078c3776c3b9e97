/*
 * Applies one text from a peer to the chat history and the running transfers, and collects what
 * the caller has to do next. apply_with builds an Applier for a single call; run decodes the text
 * and std::visit picks the act overload for the envelope's type. The handlers first settle whom a
 * line id belongs to, then write through the History or pass pieces to TransferIn. Changed lines,
 * removed ids, replies, requests to the sending side and signals gather in out_, which take moves
 * out at the end. Ownership is read in one History call and used in later ones, so the history
 * lock has to cover the whole call.
 */
#include "core/chat/incoming.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "core/chat/envelope_text.h"

namespace ostrelid::chat::incoming {
namespace {

namespace env = envelope;
using store::StoreError;
using transfer_in::Arrival;
using transfer_in::TransferKind;

using Step = StoreResult<void>;

bool is_transfer(Kind kind) { return kind == Kind::kImage || kind == Kind::kFile; }

// A photo or file of the peer's that was received whole and placed.
bool complete_received(const ChatLine& l) {
  // Progress alone does not prove success: finish also sets it to 1 when a transfer fails, but
  // then leaves the path empty.
  return !l.mine && is_transfer(l.kind) && l.progress >= 1.0f && l.image_path.has_value();
}

// ratio is received / total in single precision, at most 1.
float ratio(std::uint32_t received, std::uint32_t total) {
  // 8 of 32 gives 0.25, and 40 of 32 is capped at 1. Single precision rounds large counts, so
  // 16777216 of 16777217 already gives 1; progress_mine therefore compares the integers before it
  // marks a line delivered. total must not be 0.
  return std::min(1.0f, static_cast<float>(received) / static_cast<float>(total));
}

// Every transfer acknowledgement this side sends says it keeps the
// transfer resumable.
std::string count_frame(std::string_view id, std::uint32_t received, std::uint32_t total) {
  return ChatEnvelope(env::Iack{std::string(id), received, total, true}).encode();
}

// count is the number of pieces in the whole transfer, not the number missing.
std::string need(std::string_view id, std::uint32_t count, std::vector<ranges::Range> missing) {
  return ChatEnvelope(env::Fneed{std::string(id), count, std::move(missing)}).encode();
}

ChatLine placeholder(std::string_view id, bool is_file, std::optional<std::string_view> name,
                     std::int64_t now_ms) {
  // The name comes from the peer, so it passes through safe_file_name before it becomes the line's
  // text.
  ChatLine line = ChatLine::make(
      std::string(id), false,
      is_file ? env::safe_file_name(name.value_or(kNamelessFileText)) : std::string(kPhotoText),
      now_ms);
  line.kind = is_file ? Kind::kFile : Kind::kImage;
  line.progress = 0.0f;
  // Marked as acknowledged from the start: transfers are answered with count frames instead.
  line.acknowledged = true;
  return line;
}

// The ids that name the line an envelope becomes: a late copy of such a
// line, once it has disappeared here, is not stored again.
const std::string* line_id(const ChatEnvelope& e) {
  return std::visit(
      [](const auto& k) -> const std::string* {
        using T = std::decay_t<decltype(k)>;
        // The branch must be if constexpr, because the types left out need not have an id member.
        // Img and File are listed so that a late piece cannot bring back the placeholder of an
        // expired photo or file. The pointer refers into e, which has to outlive it.
        if constexpr (std::is_same_v<T, env::Txt> || std::is_same_v<T, env::Img> ||
                      std::is_same_v<T, env::Fmeta> || std::is_same_v<T, env::Imeta> ||
                      std::is_same_v<T, env::File> || std::is_same_v<T, env::Loc>) {
          return &k.id;
        } else {
          return nullptr;
        }
      },
      e.value());
}

// An announcement of a photo (imeta) or file (fmeta), in one shape.
struct Announcement {
  // id and name are views into the envelope, so an Announcement is valid only while that envelope
  // is.
  std::string_view id;
  TransferKind kind = TransferKind::kImage;
  // Signed, as the peer sent it; announce refuses negative values before converting.
  std::int64_t size = 0;
  std::optional<env::Key32> digest;
  std::optional<std::string_view> name;
  std::optional<env::Key32> key;
  std::optional<env::TimerStamp> timer;
  bool resumable = false;
  bool probe = false;
  bool forwarded = false;
};

// The span points into k, so k must outlive its use.
std::optional<std::span<const std::uint8_t>> bytes_of(const std::optional<env::Key32>& k) {
  if (!k) return std::nullopt;
  return std::span<const std::uint8_t>(*k);
}

// Who a line id belongs to, as far as this peer may act on it.
struct Owner {
  // kNotTheirs covers both an own line and a line stored in another conversation; the peer may
  // touch neither through this one.
  enum class Is { kMissing, kTheirs, kNotTheirs };
  Is is = Is::kMissing;
  std::optional<ChatLine> line;  // the peer's own line when kTheirs
};

// One call of apply_with: the envelope's context and the follow-ups
// collected so far.
class Applier {
 public:
  Applier(History& history, TransferIn* transfers, std::string_view peer, bool on_screen,
          bool read_receipts, std::int64_t now_ms)
      : h_(history),
        t_(transfers),
        peer_(peer),
        on_screen_(on_screen),
        read_receipts_(read_receipts),
        now_ms_(now_ms) {}

  Step run(std::string_view text);
  // Moves the result out, so the Applier is spent afterwards; the && makes callers say so with
  // std::move.
  Applied take() && { return std::move(out_); }

 private:
  Step act(const env::Txt& e) { return message(e.id, e.timer, e.forwarded, e.body, Kind::kText); }
  Step act(const env::Loc& e) {
    return message(e.id, e.timer, e.forwarded, env::place_text({e.lat, e.lon}), Kind::kLocation);
  }
  Step act(const env::Dlv& e) { return receipts(h_.mark_theirs_delivered(peer_, e.ids)); }
  Step act(const env::Read& e) {
    // The setting works both ways here: with read receipts off, the peer's receipts are ignored
    // too.
    if (!read_receipts_) return {};
    return receipts(h_.mark_theirs_read(peer_, e.ids));
  }
  Step act(const env::Iack& e) { return progress_mine(e.id, e.received, e.total); }
  Step act(const env::Del& e);
  Step act(const env::Img& e) { return t_ ? intake(e, TransferKind::kImage) : Step(); }
  Step act(const env::File& e) { return t_ ? intake(e, TransferKind::kFile) : Step(); }
  Step act(const env::Fmeta& e);
  Step act(const env::Imeta& e);
  Step act(const env::Frestart& e);
  // Does nothing, but the overload has to exist for std::visit to compile.
  Step act(const env::Fretry&) { return {}; }
  // Data path signals are the messaging service's; nothing is checked here.
  Step act(const env::Dpo& e) { return signal(e); }
  Step act(const env::Dpa& e) { return signal(e); }
  Step act(const env::Dpx& e) { return signal(e); }
  // A timer sent by itself gives its own id to the notice line; one that rides on another line
  // gets a new id in adopt_timer.
  Step act(const env::Ttl& e) { return adopt_timer(Timer{e.seconds, e.version}, e.id); }
  Step act(const env::Fneed& e);
  Step act(const env::Fstop& e);

  template <typename T>
  Step signal(const T& e) {
    out_.signals.emplace_back(e);
    return {};
  }
  Step message(std::string_view id, const std::optional<env::TimerStamp>& timer, bool forwarded,
               std::string text, Kind kind);
  Step adopt_stamp(const std::optional<env::TimerStamp>& stamp);
  Step adopt_timer(const Timer& fresh, std::optional<std::string_view> id);
  Step once(ChatLine line);
  Step keep(ChatLine line, bool bump_unread);
  StoreResult<Owner> owner(std::string_view id);
  StoreResult<bool> own_transfer(std::string_view id);
  Step receipts(StoreResult<std::vector<ChatLine>> lines);
  Step progress_mine(std::string_view id, std::uint32_t received, std::uint32_t total);
  template <int kValue>
  Step intake(const env::Frame<kValue>& frame, TransferKind kind);
  Step announce(const Announcement& a);
  Step answer_probe(std::string_view id, std::uint32_t pieces);
  Step finish(std::string_view id, const std::optional<std::filesystem::path>& path,
              bool count_as_new);
  Step corrupt(std::string_view id, bool restarted);
  Step changed(StoreResult<std::optional<ChatLine>> line);
  void replace(ChatLine line);

  History& h_;
  // May be null. Pieces and announcements are then dropped without an error, and Fstop still works
  // for own transfers.
  TransferIn* t_;
  std::string_view peer_;
  // While the conversation is on screen, new lines and finished transfers do not raise its unread
  // count.
  bool on_screen_;
  bool read_receipts_;
  std::int64_t now_ms_;
  Applied out_;
};

Step Applier::run(std::string_view text) {
  const auto decoded = ChatEnvelope::decode(text);
  // The size test keeps the look at the character after the prefix within the text. A text that is
  // exactly the prefix therefore counts as a plain message.
  if (!decoded) {
    // A broken envelope is dropped; any other text is a plain message, and
    // each copy of it is a line of its own.
    if (text.size() > env::kPrefix.size() && text.starts_with(env::kPrefix) &&
        text[env::kPrefix.size()] == ';') {
      return {};
    }
    return keep(ChatLine::make(env::new_id(), false, std::string(text), now_ms_), !on_screen_);
  }
  const std::string* id = line_id(*decoded);
  // Checked before act, so a late copy of an expired line neither adopts its timer nor draws a
  // reply.
  if (id && h_.expired_here(*id)) return {};
  return std::visit([this](const auto& e) { return act(e); }, decoded->value());
}

void Applier::replace(ChatLine line) {
  // Keeps one entry per id, holding the latest state. The first piece of a photo, for example,
  // records a placeholder and then moves its progress, yet the caller sees one changed line.
  const auto same = std::find_if(out_.changed.begin(), out_.changed.end(),
                                 [&](const ChatLine& l) { return l.id == line.id; });
  if (same != out_.changed.end()) {
    *same = std::move(line);
  } else {
    out_.changed.push_back(std::move(line));
  }
}

Step Applier::changed(StoreResult<std::optional<ChatLine>> line) {
  if (!line) return qn::fail(line.error());
  // An empty result means that nothing was written, which is no error and adds no entry.
  if (*line) replace(std::move(**line));
  return {};
}

Step Applier::receipts(StoreResult<std::vector<ChatLine>> lines) {
  if (!lines) return qn::fail(lines.error());
  for (ChatLine& l : *lines) replace(std::move(l));
  return {};
}

StoreResult<Owner> Applier::owner(std::string_view id) {
  // Looks the id up across conversations, unlike line_in, because an id used elsewhere must come
  // out as kNotTheirs and not as missing.
  auto stored = h_.store().load_message(id);
  if (!stored) return qn::fail(stored.error());
  if (!*stored) return Owner{};
  if ((*stored)->thread != peer_ || (*stored)->line.mine) return Owner{Owner::Is::kNotTheirs, {}};
  return Owner{Owner::Is::kTheirs, std::move((*stored)->line)};
}

// Guards the peer's requests about sending: false for a missing line, a received one or one that
// is no photo or file.
StoreResult<bool> Applier::own_transfer(std::string_view id) {
  auto line = h_.line_in(peer_, id);
  if (!line) return qn::fail(line.error());
  return *line && (*line)->mine && is_transfer((*line)->kind);
}

// keep records a received line and notes it as news.
Step Applier::keep(ChatLine line, bool bump_unread) {
  auto recorded = h_.record(peer_, std::move(line), bump_unread);
  if (!recorded) return qn::fail(recorded.error());
  // record refused the line, as when its id is stored in another conversation. That is no error,
  // and nothing is reported.
  if (!*recorded) return {};
  replace(std::move((*recorded)->line));
  for (std::string& id : (*recorded)->pruned) out_.removed.push_back(std::move(id));
  out_.news = true;
  return {};
}

Step Applier::once(ChatLine line) {
  // A repeated id never overwrites the stored line. An id stored in another conversation is not
  // found here and goes on to keep, where record refuses it.
  auto stored = h_.line_in(peer_, line.id);
  if (!stored) return qn::fail(stored.error());
  if (!*stored) return keep(std::move(line), !on_screen_);
  // A copy that came again: the peer may have missed our acknowledgement.
  if (!(*stored)->mine && (*stored)->acknowledged) out_.ack_again = (*stored)->id;
  return {};
}

Step Applier::message(std::string_view id, const std::optional<env::TimerStamp>& timer,
                      bool forwarded, std::string text, Kind kind) {
  // The timer comes first, so that the notice of a change is recorded ahead of the line that
  // carried it.
  auto adopted = adopt_stamp(timer);
  if (!adopted) return adopted;
  ChatLine line = ChatLine::make(std::string(id), false, std::move(text), now_ms_);
  line.kind = kind;
  // The line takes its countdown even from a stamp without a version: 3600 seconds then apply to
  // this line alone, and the conversation's timer stays as it is.
  line.ttl_sec = timer && timer->seconds > 0 ? timer->seconds : 0;
  line.forwarded = forwarded;
  return once(std::move(line));
}

// adopt_stamp adopts a timer that rode on a line, when it carries a version.
Step Applier::adopt_stamp(const std::optional<env::TimerStamp>& stamp) {
  // Without a version the stamp cannot be ranked against the stored timer.
  if (!stamp || !stamp->version) return {};
  return adopt_timer(Timer{stamp->seconds, *stamp->version}, std::nullopt);
}

Step Applier::adopt_timer(const Timer& fresh, std::optional<std::string_view> id) {
  auto stored = h_.store().timer(peer_);
  if (!stored) return qn::fail(stored.error());
  // A conversation with no stored timer counts as off at version 0. Repeats of the current timer
  // stop here, so they add no further notice.
  if (!adopts(stored->value_or(Timer{0, 0}), fresh)) return {};
  auto written = h_.set_timer(peer_, fresh);
  if (!written) return written;
  ChatLine line = disappearing::timer_line(id ? std::string(*id) : env::new_id(), false,
                                           fresh.seconds, now_ms_);
  if (!id) {
    // A notice of a timer that came with a line needs no receipt of its own.
    line.status = Status::kRead;
    line.acknowledged = true;
  }
  auto recorded = h_.record(peer_, std::move(line), false);
  if (!recorded) return qn::fail(recorded.error());
  if (*recorded) replace(std::move((*recorded)->line));
  out_.timer = fresh;
  return {};
}

Step Applier::act(const env::Del& e) {
  auto deleted = h_.delete_line(peer_, e.id, true);
  if (!deleted) return qn::fail(deleted.error());
  if (*deleted) out_.removed.push_back(e.id);
  return {};
}

Step Applier::act(const env::Frestart& e) {
  auto own = own_transfer(e.id);
  if (!own) return qn::fail(own.error());
  if (!*own) return {};
  // Goes through change, because set_status moves a status forward only and this one has to return
  // to kSending.
  auto restarted = changed(h_.change(peer_, e.id, [](ChatLine& l) {
    l.progress = 0.0f;
    l.status = Status::kSending;
  }));
  if (!restarted) return restarted;
  out_.wants.push_back(Restart{e.id});
  return {};
}

Step Applier::act(const env::Fneed& e) {
  auto own = own_transfer(e.id);
  if (!own) return qn::fail(own.error());
  if (*own) out_.wants.push_back(Resend{e.id, e.ranges, e.count});
  return {};
}

Step Applier::act(const env::Fstop& e) {
  auto own = own_transfer(e.id);
  if (!own) return qn::fail(own.error());
  // Fstop works in both directions: for an own transfer the peer no longer wants it, otherwise the
  // peer has given up sending its own.
  if (*own) {
    auto failed = changed(h_.set_status(peer_, e.id, Status::kFailed));
    if (!failed) return failed;
    out_.wants.push_back(Stop{e.id});
    return {};
  }
  if (!t_) return {};
  auto who = owner(e.id);
  if (!who) return qn::fail(who.error());
  // A photo or file already received whole is kept, even if the peer stops it afterwards.
  if (who->is != Owner::Is::kTheirs || complete_received(*who->line)) return {};
  if (!t_->stop(peer_, e.id)) return {};
  return finish(e.id, std::nullopt, false);
}

Step Applier::progress_mine(std::string_view id, std::uint32_t received, std::uint32_t total) {
  // Prevents a division by zero in ratio.
  if (total == 0) return {};
  const float p = ratio(received, total);
  auto moved = changed(h_.change(peer_, id, [p](ChatLine& l) {
    // When the test fails the copy stays as it was, so change writes nothing.
    if (l.mine && is_transfer(l.kind) && progress_moves(l.progress, p)) l.progress = p;
  }));
  if (!moved) return moved;
  if (received < total) return {};
  auto own = own_transfer(id);
  if (!own) return qn::fail(own.error());
  // The id may name a text line, which must not become delivered through a transfer count.
  if (!*own) return {};
  // The peer holds every piece: the only way an own photo or file is
  // delivered.
  return changed(h_.set_status(peer_, id, Status::kDelivered));
}

template <int kValue>
Step Applier::intake(const env::Frame<kValue>& frame, TransferKind kind) {
  auto who = owner(frame.id);
  if (!who) return qn::fail(who.error());
  if (who->is == Owner::Is::kNotTheirs) return {};
  if (who->is == Owner::Is::kTheirs && complete_received(*who->line)) return {};
  // The piece is offered before any line is made, so an ignored or corrupt one leaves no new
  // placeholder behind.
  const Arrival arrival = t_->piece(peer_, frame.id, kind, frame.index, frame.count, frame.data,
                                    frame.encrypted, now_ms_);
  if (std::holds_alternative<transfer_in::Ignored>(arrival)) return {};
  if (const auto* c = std::get_if<transfer_in::Corrupt>(&arrival)) {
    return corrupt(frame.id, c->restarted);
  }
  if (who->is == Owner::Is::kMissing) {
    // A frame ahead of its announcement makes the line appear.
    auto kept =
        keep(placeholder(frame.id, kind == TransferKind::kFile, std::nullopt, now_ms_), false);
    if (!kept) return kept;
  }
  // Stands for the Done case, where every piece is in; Progress replaces it with its own count.
  std::uint32_t received = frame.count;
  if (const auto* p = std::get_if<transfer_in::Progress>(&arrival)) {
    received = p->received;
    const float r = ratio(received, frame.count);
    auto moved = changed(h_.change(peer_, frame.id, [r](ChatLine& l) {
      if (progress_moves(l.progress, r)) l.progress = r;
    }));
    if (!moved) return moved;
  } else {
    auto done = finish(frame.id, std::get<transfer_in::Done>(arrival).path, !on_screen_);
    if (!done) return done;
  }
  // Limits the replies: of 200 pieces, every 16th is acknowledged, of 5000 every 50th, and the
  // last one in both cases.
  const std::uint32_t every = std::max<std::uint32_t>(16, frame.count / 100);
  if (received >= frame.count || received % every == 0) {
    out_.replies.push_back(count_frame(frame.id, received, frame.count));
  }
  return {};
}

Step Applier::act(const env::Fmeta& e) {
  if (!t_) return {};
  // The fields are filled by position. resumable, probe and forwarded are all bool, so a swapped
  // order would still compile.
  return announce(Announcement{e.id, TransferKind::kFile, e.size, e.digest, e.name, e.key, e.timer,
                               e.resumable, e.probe, e.forwarded});
}

Step Applier::act(const env::Imeta& e) {
  if (!t_) return {};
  return announce(Announcement{e.id, TransferKind::kImage, e.size, e.digest, std::nullopt, e.key,
                               e.timer, e.resumable, e.probe, e.forwarded});
}

Step Applier::announce(const Announcement& a) {
  auto who = owner(a.id);
  if (!who) return qn::fail(who.error());
  if (who->is == Owner::Is::kNotTheirs) return {};
  // Must come before the cast to unsigned, which would turn -1 into a huge size.
  if (a.size < 0) return {};
  const std::uint64_t pieces64 = transfer_in::pieces_of(static_cast<std::uint64_t>(a.size));
  // Ruling out zero pieces also keeps pieces - 1 in answer_probe from wrapping around.
  if (pieces64 == 0 || pieces64 > transfer_in::kMaxFilePieces) return {};
  const auto pieces = static_cast<std::uint32_t>(pieces64);
  // Tested before a line is made, so a declined transfer does not reappear in the conversation.
  if (t_->declined(a.id)) {
    // Only a sender that keeps the transfer going is told to stop.
    if (a.resumable || a.probe)
      out_.replies.push_back(ChatEnvelope(env::Fstop{std::string(a.id)}).encode());
    return {};
  }
  const bool complete = who->is == Owner::Is::kTheirs && complete_received(*who->line);
  auto adopted = adopt_stamp(a.timer);
  if (!adopted) return adopted;
  const std::int64_t ttl = a.timer && a.timer->seconds > 0 ? a.timer->seconds : 0;
  if (who->is == Owner::Is::kMissing) {
    ChatLine line = placeholder(a.id, a.kind == TransferKind::kFile, a.name, now_ms_);
    line.ttl_sec = ttl;
    line.forwarded = a.forwarded;
    auto kept = keep(std::move(line), false);
    if (!kept) return kept;
  } else {
    // The line may be a bare placeholder made by an early piece, so the announcement fills in what
    // it lacked.
    auto edited = changed(h_.change(peer_, a.id, [&a, ttl](ChatLine& l) {
      // A countdown may only be set or shortened: with 3600 stored, 60 is taken; with 60 stored,
      // 3600 is not.
      if (ttl > 0 && (ttl < l.ttl_sec || l.ttl_sec <= 0)) l.ttl_sec = ttl;
      if (a.forwarded) l.forwarded = true;
      if (l.kind == Kind::kFile && a.name) l.text = env::safe_file_name(*a.name);
    }));
    if (!edited) return edited;
  }
  // The sender may have missed the last count. Repeating the full count lets it mark its line
  // delivered, and the transfer is not opened again.
  if (complete) {
    if (a.probe) out_.replies.push_back(count_frame(a.id, pieces, pieces));
    return {};
  }
  const Arrival arrival =
      t_->announce(peer_, a.id, a.kind, static_cast<std::uint64_t>(a.size), bytes_of(a.digest),
                   a.name, bytes_of(a.key), a.resumable, now_ms_);
  if (const auto* done = std::get_if<transfer_in::Done>(&arrival)) {
    auto finished = finish(a.id, done->path, !on_screen_);
    if (!finished) return finished;
    // Sent even without a probe, since no further piece will arrive to trigger a count.
    out_.replies.push_back(count_frame(a.id, pieces, pieces));
    return {};
  }
  if (const auto* c = std::get_if<transfer_in::Corrupt>(&arrival))
    return corrupt(a.id, c->restarted);
  return a.probe ? answer_probe(a.id, pieces) : Step();
}

// answer_probe tells a sender that probes what this side still lacks.
Step Applier::answer_probe(std::string_view id, std::uint32_t pieces) {
  // No record of the transfer asks for everything, an empty list means all pieces are held, and
  // otherwise the gaps are named. Ranges include both ends: 40 pieces are asked for as 0 to 39.
  const auto missing = t_->missing(peer_, id, env::kMaxNeedRanges);
  if (!missing) {
    out_.replies.push_back(need(id, pieces, {{0, pieces - 1}}));
  } else if (missing->ranges.empty()) {
    out_.replies.push_back(count_frame(id, pieces, pieces));
  } else {
    out_.replies.push_back(need(id, pieces, missing->ranges));
  }
  return {};
}

Step Applier::finish(std::string_view id, const std::optional<std::filesystem::path>& path,
                     bool count_as_new) {
  std::optional<std::string> stored_path;
  if (path) stored_path = env::utf8_lossy(path->string());
  // Without a path the line ends as failed, with progress 1 and no file. complete_received stays
  // false for it, so a later announcement or piece can still revive the transfer.
  auto line = h_.change(peer_, id, [&](ChatLine& l) {
    l.image_path = stored_path;
    l.progress = 1.0f;
    if (!path) l.status = Status::kFailed;
  });
  if (!line) return qn::fail(line.error());
  if (path && count_as_new) {
    // A finished photo or file counts as unread once; its placeholder never.
    auto counted = h_.count_unread(peer_);
    if (!counted) return counted;
    out_.news = true;
  }
  return changed(std::move(line));
}

Step Applier::corrupt(std::string_view id, bool restarted) {
  // After a restart the progress has to fall back to 0, which progress_moves would refuse, so it
  // is set directly and the peer is asked to begin again. Otherwise the peer is told to stop and
  // the line fails.
  if (restarted) {
    auto reset = changed(h_.change(peer_, id, [](ChatLine& l) { l.progress = 0.0f; }));
    if (!reset) return reset;
    out_.replies.push_back(ChatEnvelope(env::Frestart{std::string(id)}).encode());
    return {};
  }
  out_.replies.push_back(ChatEnvelope(env::Fstop{std::string(id)}).encode());
  return finish(id, std::nullopt, false);
}

}  // namespace

bool progress_moves(float stored, float fresh) {
  // Written as a negation so that a NaN is refused as well.
  if (!(fresh > stored)) return false;
  // Saves writes by moving only on a new whole percent: 0.251 to 0.259 stays put, 0.259 to 0.261
  // moves. The first progress above 0 and the final 1 pass regardless.
  return fresh >= 1.0f || stored <= 0.0f ||
         std::floor(100.0f * fresh) != std::floor(100.0f * stored);
}

bool adopts(const Timer& stored, const Timer& fresh) {
  // A newer version wins whatever it says, even when it turns the timer off.
  if (fresh.version > stored.version) return true;
  // Off counts as the longest time, so within one version the shorter running timer wins. If both
  // sides choose at version 3, one 60 and the other 3600 seconds, both settle on 60.
  const std::int64_t stored_seconds =
      stored.seconds <= 0 ? std::numeric_limits<std::int64_t>::max() : stored.seconds;
  return fresh.version == stored.version && fresh.seconds > 0 && fresh.seconds < stored_seconds;
}

StoreResult<Applied> apply_with(History& history, TransferIn* transfers, std::string_view peer,
                                std::string_view text, bool on_screen, bool read_receipts,
                                std::int64_t now_ms) {
  Applier applier(history, transfers, peer, on_screen, read_receipts, now_ms);
  auto done = applier.run(text);
  // The follow-ups collected so far are dropped with the error; nothing here undoes History writes
  // that had already succeeded.
  if (!done) return qn::fail(done.error());
  return std::move(applier).take();
}

}  // namespace ostrelid::chat::incoming
