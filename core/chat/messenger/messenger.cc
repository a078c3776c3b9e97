/*
 * Sends chat texts and places to a peer and applies what the peer sends, keeping the stored
 * history in step with both. A new outgoing item gets an id, enters the sending set, is recorded
 * as SENDING and goes to deliver, which calls send and then stores SENT or FAILED per line. send
 * tries a live call first and gives the relay whatever that call did not confirm. A mailbox item
 * has its proof checked, then goes through apply, which writes it in one history transaction
 * together with any receipt marks that wait. apply takes the marks lock while it holds the history
 * lock, so nothing may take the history lock while holding the marks lock.
 */
#include "core/chat/messenger/messenger.h"

#include <algorithm>
#include <cmath>

#include "core/chat/envelope.h"
#include "core/chat/envelope_text.h"
#include "core/chat/messenger/receive.h"

namespace ostrelid::chat::messenger {

using qn::identity::Identity;
using runtime::Task;

std::string MessengerError::text() const {
  if (const auto* s = std::get_if<Store>(&value)) return s->text;
  return std::holds_alternative<Empty>(value) ? "Empty" : "TooLarge";
}

// Members are initialised in the order the header declares them, so identity_ is already set when
// own_uri_ is computed from it. The initialiser must read the member, as the parameter has been
// moved from by then. Without an identity the URI is empty.
Messenger::Messenger(runtime::Runtime& rt, std::shared_ptr<session::SharedIdentity> identity,
                     std::shared_ptr<fleet::Endpoints> endpoints,
                     std::shared_ptr<roads::Clients> clients, History history)
    : rt_(rt),
      identity_(std::move(identity)),
      endpoints_(std::move(endpoints)),
      clients_(std::move(clients)),
      own_uri_(identity_ ? identity_->with([](const Identity& id) { return id.fingerprint().uri(); })
                         : std::string()),
      history_(std::move(history)),
      roads_(roads::Roads::make()),
      data_paths_(std::make_shared<DataPaths>()) {}

std::shared_ptr<Messenger> Messenger::make(runtime::Runtime& rt,
                                           std::shared_ptr<session::SharedIdentity> identity,
                                           std::shared_ptr<fleet::Endpoints> endpoints,
                                           std::shared_ptr<roads::Clients> clients,
                                           History history) {
  // The constructor is private, out of reach of std::make_shared. The object must be owned by a
  // shared_ptr from the start, because the send operations call shared_from_this.
  return std::shared_ptr<Messenger>(new Messenger(rt, std::move(identity), std::move(endpoints),
                                                  std::move(clients), std::move(history)));
}

// The guard holds a plain mutex, so a thread that asks for the history again while it still has a
// guard deadlocks. Used as a temporary, as in history()->record(...), it unlocks at the end of
// that full expression.
Locked<History> Messenger::history() { return {history_m_, history_}; }
Locked<std::set<std::string>> Messenger::lock_receipts() { return {receipts_m_, receipts_}; }
Locked<std::set<std::string>> Messenger::sending() { return {sending_m_, sending_}; }

std::shared_ptr<transfer_in::TransferIn> Messenger::transfers() {
  std::lock_guard lock(transfers_m_);
  return transfers_;
}

void Messenger::set_transfers(std::shared_ptr<transfer_in::TransferIn> registry) {
  // Declared before the lock and so destroyed after it: if this was the last reference to the
  // former registry, its destructor runs with the mutex already free.
  std::shared_ptr<transfer_in::TransferIn> old;
  std::lock_guard lock(transfers_m_);
  old = std::exchange(transfers_, std::move(registry));
}

std::shared_ptr<transfer_out::TransferOut> Messenger::transfers_out() {
  std::lock_guard lock(transfers_out_m_);
  return transfers_out_;
}

void Messenger::set_transfers_out(std::shared_ptr<transfer_out::TransferOut> carrier) {
  // As in set_transfers, this outlives the lock, so the former carrier is never destroyed under
  // the mutex.
  std::shared_ptr<transfer_out::TransferOut> old;
  std::lock_guard lock(transfers_out_m_);
  old = std::exchange(transfers_out_, std::move(carrier));
}

void Messenger::set_on_line(OnLine callback) {
  // The pointer is non-null even when the callback given is an empty function, so a user of
  // on_line must test both the pointer and the function it points to.
  auto fresh = std::make_shared<const OnLine>(std::move(callback));
  std::lock_guard lock(on_line_m_);
  on_line_ = std::move(fresh);
}

std::shared_ptr<const Messenger::OnLine> Messenger::on_line() {
  // The caller gets a shared copy and can run the callback without this lock; a replacement set
  // meanwhile does not destroy the one being run.
  std::lock_guard lock(on_line_m_);
  return on_line_;
}

void Messenger::set_on_session_texts(SessionTexts callback) {
  auto fresh = std::make_shared<const SessionTexts>(std::move(callback));
  std::lock_guard lock(session_texts_m_);
  on_session_texts_ = std::move(fresh);
}

void Messenger::session_texts(const Fingerprint& peer, std::vector<std::string> texts) {
  // Held through the call itself, so once set_on_session_texts has returned, the former callback
  // is neither running nor going to be called.
  std::lock_guard lock(session_texts_m_);
  if (auto callback = on_session_texts_; callback && *callback) (*callback)(peer, std::move(texts));
}

// Arriving: an arrival under way, counted for the marks that wait for one.
class Messenger::Arriving {
 public:
  // Arrivals may nest: arrived holds one of these and the apply it calls holds a second, so the
  // count goes 1, 2, 1, 0 for one mailbox item.
  explicit Arriving(Messenger& m) : m_(m) { m_.arriving_.fetch_add(1); }
  ~Arriving() {
    // The end time is stored before the count drops. The other way round, a waiting mark could see
    // no arrival under way together with an old end time, and take the burst for over.
    m_.arrival_ended_ms_.store(m_.rt_.now_ms());
    m_.arriving_.fetch_sub(1);
  }
  Arriving(const Arriving&) = delete;
  Arriving& operator=(const Arriving&) = delete;

 private:
  Messenger& m_;
};

// Applies one envelope and settles the waiting marks with it. The inner lambda limits the history
// guard to the transaction, so the marks' waiters are woken only after the history is unlocked.
Result<Applied> Messenger::apply(std::string_view peer_hex, std::string_view text, bool on_screen,
                                 bool read_receipts) {
  const Arriving arriving(*this);
  // Taken before the history lock, so the two mutexes are not nested; the shared copy keeps the
  // registry alive through the transaction.
  auto registry = transfers();
  std::vector<std::shared_ptr<Mark>> riding;
  auto result = [&] {
    auto h = history();
    // Receipt marks that wait go in this arrival's transaction, after it.
    return h->store().transaction([&]() -> store::StoreResult<Applied> {
      auto applied = incoming::apply_with(*h, registry.get(), peer_hex, text, on_screen,
                                          read_receipts, chat::wall_ms());
      // Returning before the swap leaves the marks in the queue, for another arrival or for their
      // own run to write.
      if (!applied) return applied;
      {
        // Swapping the queue out under its lock makes this arrival the sole writer of these marks.
        // From here on mark_delivered no longer finds them and waits for done.
        std::lock_guard lock(marks_m_);
        riding.swap(marks_);
      }
      for (auto& mark : riding) {
        // A mark that cannot be written keeps its own error and does not fail the arrival it rides
        // with.
        if (auto written = write_mark(*h, *mark); !written) mark->error = written.error();
      }
      return applied;
    });
  }();
  for (auto& mark : riding) {
    // If the transaction as a whole failed, marks that seemed written were not stored either, so
    // they take its error. An error a mark already has is kept.
    if (!result && !mark->error) mark->error = MessengerError::store(result.error());
    // Set after error and before the notification: the waiter reads error only once it sees done,
    // and must find done true when it wakes.
    mark->done = true;
    mark->written.notify();
  }
  if (!result) return qn::fail(MessengerError::store(result.error()));
  return std::move(*result);
}

// Works on a history the caller has already locked, so that it can serve both inside an arrival's
// transaction and alone.
Result<void> Messenger::write_mark(History& h, const Mark& mark) {
  auto marked = mark.read ? h.mark_receipt_sent(mark.hex, std::span<const std::string>(mark.ids))
                          : h.mark_delivery_acknowledged(mark.hex,
                                                         std::span<const std::string>(mark.ids));
  if (!marked) return qn::fail(MessengerError::store(marked.error()));
  return Result<void>{};
}

// Queues the mark, waits a short while for an arrival to take it, then looks whether it is still
// queued. Being in marks_ decides who writes: whoever removes it under marks_m_, the arrival or
// this run, does so, and the mark is written by one of them only.
Task<Result<void>> Messenger::mark_delivered(std::string hex, std::vector<std::string> ids,
                                             bool read) {
  auto mark = std::make_shared<Mark>();
  mark->hex = std::move(hex);
  mark->ids = std::move(ids);
  mark->read = read;
  // On a virtual clock nothing runs beside the run unless the caller drives
  // it, so no arrival can come while the mark waits.
  if (dynamic_cast<qn::net::VirtualClock*>(&rt_.clock()) != nullptr) {
    auto h = history();
    co_return write_mark(*h, *mark);
  }
  {
    std::lock_guard lock(marks_m_);
    marks_.push_back(mark);
  }
  {
    const auto gap = static_cast<std::uint64_t>(kMarkRideGap.count());
    const std::uint64_t deadline = rt_.now_ms() + static_cast<std::uint64_t>(kMarkRideWait.count());
    // With a gap of 3 ms and a wait of 50 ms, a mark queued at 1000 has its deadline at 1050. If
    // the last arrival ended at 998, it sleeps until 1001 and stops there unless another has begun
    // or ended since. With one under way it looks again at 1003.
    for (std::uint64_t now = rt_.now_ms(); now < deadline; now = rt_.now_ms()) {
      // Looked at again a gap on while an arrival is under way, else a gap
      // after the last one ended: none begun by then, the burst is over.
      const std::uint64_t until =
          std::min(deadline, arriving_.load() > 0 ? now + gap : arrival_ended_ms_.load() + gap);
      // Also the quick way out when no arrival is under way and the last one ended a gap or more
      // ago: the mark is then written at once.
      if (until <= now) break;
      if (co_await rt_.timeout(std::chrono::milliseconds(until - now), mark->written.notified())) {
        break;
      }
    }
  }
  bool alone = false;
  {
    std::lock_guard lock(marks_m_);
    // The wait may have run out just as an arrival took the mark, so the queue is checked again
    // rather than trusting how the loop ended.
    if (auto it = std::find(marks_.begin(), marks_.end(), mark); it != marks_.end()) {
      marks_.erase(it);
      alone = true;
    }
  }
  if (alone) {
    auto h = history();
    co_return write_mark(*h, *mark);
  }
  // An arrival took it: its transaction is under way.
  while (!mark->done) co_await mark->written.notified();
  if (mark->error) co_return qn::fail(*mark->error);
  co_return Result<void>{};
}

Result<Applied> Messenger::arrived_on_session(const Fingerprint& peer, std::string_view text,
                                              bool on_screen, bool read_receipts) {
  return apply(peer.hex(), text, on_screen, read_receipts);
}

Result<std::optional<Arrived>> Messenger::arrived(const signal::SignalMessage& message,
                                                  const std::optional<std::string>& on_screen_key,
                                                  bool read_receipts) {
  return arrived(message, on_screen_key, read_receipts, nullptr);
}

// An empty optional means the item was dropped: its proof failed, its sender did not parse or it
// was refused. An error means that the store failed on an item that was accepted.
Result<std::optional<Arrived>> Messenger::arrived(const signal::SignalMessage& message,
                                                  const std::optional<std::string>& on_screen_key,
                                                  bool read_receipts, const Refuse& refuse) {
  // Counted from before the proof check, so that waiting marks already see this arrival while its
  // signature work is still going on.
  const Arriving arriving(*this);
  // A batch's proof once found to hold needs no identity, nor its lock.
  auto verified = receive::known(own_uri_, message, proofs_);
  if (!verified) {
    verified =
        identity_->with([&](const Identity& id) { return receive::verified(id, message, &proofs_); });
  }
  if (!verified) return std::optional<Arrived>();
  auto sender = Fingerprint::parse(verified->from);
  if (!sender) return std::optional<Arrived>();
  const std::string hex = sender->hex();
  if (refuse && refuse(hex)) return std::optional<Arrived>();
  // The item counts as on screen only if the open conversation is the proven sender's own; with no
  // key given it does not.
  auto applied = apply(hex, verified->body, on_screen_key && *on_screen_key == hex, read_receipts);
  if (!applied) return qn::fail(applied.error());
  return std::optional<Arrived>(Arrived{*sender, std::move(*applied)});
}

Result<history::Timer> Messenger::timer_of(const std::string& peer_hex) {
  auto timer = history()->timer_of(peer_hex);
  if (!timer) return qn::fail(MessengerError::store(timer.error()));
  return *timer;
}

namespace {

// A version of 0 or less gives no stamp, so the envelope then says nothing about the timer. A
// positive version is stamped even when its seconds are 0, which lets a switched-off timer be told
// apart from none.
std::optional<envelope::TimerStamp> stamp_of_timer(const history::Timer& timer) {
  if (timer.version <= 0) return std::nullopt;
  return envelope::TimerStamp{timer.seconds, timer.version};
}

ChatLine sending_line(std::string id, std::string text, std::int64_t now,
                      const history::Timer& timer, bool forwarded) {
  ChatLine line = ChatLine::make(std::move(id), true, std::move(text), now);
  line.status = Status::kSending;
  line.ttl_sec = timer.seconds;
  // Seconds become milliseconds on the same clock as now: 60 s at now = 1,000,000 gives 1,060,000.
  // Without a running timer the field is 0.
  line.expire_at_ms = timer.seconds > 0 ? now + timer.seconds * 1000 : 0;
  line.forwarded = forwarded;
  return line;
}

}  // namespace

// Splits the text into pieces, each with its own id, line and envelope, so that each can end SENT
// or FAILED by itself. All pieces share one time and one timer, read once at the start.
Task<Result<Sent>> Messenger::send_text_as(Fingerprint peer, std::string text, bool forwarded) {
  // Trimming serves only this test; a text that is not blank is sent with its outer spaces kept.
  if (envelope::trim_java(text).empty()) co_return qn::fail(MessengerError{MessengerError::Empty{}});
  const std::string hex = peer.hex();
  auto timer = timer_of(hex);
  if (!timer) co_return qn::fail(timer.error());
  const std::int64_t now = chat::wall_ms();

  std::vector<envelope::Txt> envelopes;
  for (std::string_view piece : envelope::text_pieces(text)) {
    envelopes.push_back(
        envelope::Txt{envelope::new_id(*ids_), stamp_of_timer(*timer), forwarded, std::string(piece)});
  }
  std::vector<std::string> ids;
  for (const auto& e : envelopes) ids.push_back(e.id);
  // In the sending set before they are recorded: a resend pass that runs
  // in between must not send them too.
  auto sending_ids = std::make_shared<SendingIds>(shared_from_this(), std::move(ids));

  std::vector<Piece> pieces;
  {
    auto h = history();
    for (auto& e : envelopes) {
      auto recorded =
          h->record(hex, sending_line(e.id, e.body, now, *timer, forwarded), false);
      // On this return the SendingIds destructor takes the batch's ids out of the sending set
      // again.
      if (!recorded) co_return qn::fail(MessengerError::store(recorded.error()));
      std::optional<ChatLine> line;
      if (*recorded) line = std::move((*recorded)->line);
      // The envelope is moved from only here, after record has used its id and body. A text for
      // which the history gave back no line is still sent, just without a status to update.
      pieces.push_back(Piece{std::move(line), envelope::ChatEnvelope(std::move(e)).encode()});
    }
  }
  co_return co_await deliver(std::move(pieces), peer, std::move(sending_ids));
}

Task<Result<Sent>> Messenger::send_location(Fingerprint peer, double latitude, double longitude,
                                            bool forwarded) {
  // The finite test is needed besides the range test: comparisons with NaN are false, so NaN would
  // pass the limits. Exactly 90 and 180 are accepted.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
      std::fabs(longitude) > 180) {
    co_return qn::fail(MessengerError{MessengerError::Empty{}});
  }
  const std::string hex = peer.hex();
  auto timer = timer_of(hex);
  if (!timer) co_return qn::fail(timer.error());
  const std::int64_t now = chat::wall_ms();
  envelope::Loc loc{envelope::new_id(*ids_), latitude, longitude, stamp_of_timer(*timer), forwarded};
  // The line takes the envelope's id, by which deliver later finds it to set its status. loc must
  // stay whole until it is encoded below.
  ChatLine line = sending_line(loc.id, envelope::place_text({latitude, longitude}), now, *timer,
                               forwarded);
  line.kind = Kind::kLocation;
  auto sending_ids = std::make_shared<SendingIds>(shared_from_this(), std::vector{loc.id});
  auto recorded = history()->record(hex, std::move(line), false);
  if (!recorded) co_return qn::fail(MessengerError::store(recorded.error()));
  std::optional<ChatLine> stored;
  if (*recorded) stored = std::move((*recorded)->line);
  std::vector<Piece> pieces;
  pieces.push_back(Piece{std::move(stored), envelope::ChatEnvelope(std::move(loc)).encode()});
  co_return co_await deliver(std::move(pieces), peer, std::move(sending_ids));
}

// Sends lines that already exist, without recording them. There should be a text for each line: a
// line beyond the texts is not sent and keeps its status.
Task<Result<Sent>> Messenger::deliver_lines(std::vector<ChatLine> lines,
                                            std::vector<std::string> texts, Fingerprint peer) {
  std::vector<std::string> ids;
  for (const auto& line : lines) ids.push_back(line.id);
  auto sending_ids = std::make_shared<SendingIds>(shared_from_this(), std::move(ids));
  // Line i travels as text i; texts beyond the lines carry no line.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<ChatLine> line;
    if (i < lines.size()) line = std::move(lines[i]);
    pieces.push_back(Piece{std::move(line), std::move(texts[i])});
  }
  co_return co_await deliver(std::move(pieces), peer, std::move(sending_ids));
}

// Sends all texts as one batch and turns the count of leading texts delivered into a status per
// line. With 3 pieces and a count of 2, pieces 0 and 1 become SENT and piece 2 FAILED; with an
// error instead of a count, all become FAILED.
Task<Result<Sent>> Messenger::deliver(std::vector<Piece> pieces, Fingerprint peer,
                                      std::shared_ptr<SendingIds> ids) {
  std::vector<std::string> texts;
  for (const auto& p : pieces) texts.push_back(p.text);
  auto result = co_await send(peer, std::move(texts), true);

  const std::string hex = peer.hex();
  Sent sent;
  if (!result) sent.reason = result.error();
  {
    // Locked only after the send has ended, so that other users of the history are not held up by
    // the network.
    auto h = history();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!pieces[i].line) continue;
      ChatLine& line = *pieces[i].line;
      const Status status = !result || i >= *result ? Status::kFailed : Status::kSent;
      auto changed = h->set_status(hex, line.id, status);
      if (!changed) co_return qn::fail(MessengerError::store(changed.error()));
      // If the history gives back no updated line, the caller gets the piece's own copy, with the
      // status it had before the send.
      sent.lines.push_back(*changed ? std::move(**changed) : std::move(line));
    }
  }
  // Out of the sending set only once the status is stored: a resend pass
  // that lists the lines before must find them still busy, not due.
  ids->release();
  co_return sent;
}

// texts is a reference, so the caller must keep the vector alive until this task ends; send does
// so by awaiting it directly.
Task<Messenger::OverCall> Messenger::over_call(std::shared_ptr<qn::call::Call> call,
                                               const std::vector<std::string>& texts,
                                               std::chrono::milliseconds wait) {
  std::vector<std::uint64_t> queued;
  for (const auto& text : texts) {
    auto id = call->send_text(text);
    // Stopping at the first refusal keeps the queued texts an unbroken run from the start, which a
    // count of leading texts relies on.
    if (!id) break;
    queued.push_back(*id);
  }
  // Queued is not delivered: count only what the peer's engine confirmed.
  const std::uint64_t deadline = rt_.now_ms() + static_cast<std::uint64_t>(wait.count());
  std::size_t confirmed = 0;
  // Counts confirmations in order and stops at the first gap: if texts 0 and 2 of three are
  // confirmed, the result is 1, and send passes texts 1 and 2 to the relay.
  while (confirmed < queued.size()) {
    while (confirmed < queued.size() && call->text_delivered(queued[confirmed])) ++confirmed;
    // Tested after the confirmations were read, so those in by the time the call ended or the
    // deadline passed still count.
    if (confirmed == queued.size() || call->state() != qn::call::CallState::InCall ||
        rt_.now_ms() >= deadline) {
      break;
    }
    co_await rt_.sleep(kConfirmPoll);
  }
  co_return OverCall{queued.size(), confirmed};
}

// Weak pointers neither keep an ended call alive nor mistake a new call at the same address for
// the old one. Expired entries are cleared on each look, which keeps the list short. The call must
// not be null.
bool Messenger::silent(const std::shared_ptr<qn::call::Call>& call) {
  std::lock_guard lock(silent_m_);
  std::erase_if(silent_, [](const std::weak_ptr<qn::call::Call>& c) { return c.expired(); });
  return std::any_of(silent_.begin(), silent_.end(),
                     [&](const std::weak_ptr<qn::call::Call>& c) { return c.lock() == call; });
}

void Messenger::mark_silent(const std::shared_ptr<qn::call::Call>& call, bool on) {
  std::lock_guard lock(silent_m_);
  // Removes the call's own entry as well as expired ones, so that marking it again leaves one
  // entry, not two.
  std::erase_if(silent_, [&](const std::weak_ptr<qn::call::Call>& c) {
    auto held = c.lock();
    return !held || held == call;
  });
  if (on) silent_.push_back(call);
}

Task<qn::Result<std::size_t, SendError>> Messenger::send(Fingerprint peer,
                                                         std::vector<std::string> texts,
                                                         bool alert) {
  co_return co_await send(std::move(peer), std::move(texts), alert, Wait::kConfirmed);
}

// Delivers the texts in order and returns how many leading ones got through, by call and relay
// together. With 5 texts, 2 confirmed by the call and 2 of the other 3 sent by the relay, the
// result is 4.
Task<qn::Result<std::size_t, SendError>> Messenger::send(Fingerprint peer,
                                                         std::vector<std::string> texts,
                                                         bool alert, Wait wait) {
  const std::string hex = peer.hex();
  // Named, not a temporary of the await: g++ 12 destroys such a lambda's
  // captures twice.
  auto road = [roads = roads_, hex]() -> roads::SharedCall {
    // A failure to find or open a road is not an error of the send: it counts as having no call,
    // and the relay gets all the texts.
    try {
      return roads->to_or_open(hex).call();
    } catch (...) {
      return nullptr;
    }
  };
  auto call = co_await rt_.blocking(std::move(road));
  std::size_t k = 0;
  const bool follow_up = wait == Wait::kFollowUp;
  if (call && !texts.empty() && !(follow_up && silent(call))) {
    const OverCall over =
        co_await over_call(call, texts, follow_up ? kFollowUpWait : kConfirmWait);
    // Noted as soon as the call has taken a text, whether or not the peer confirms it.
    if (over.queued > 0) roads_->note_sent(hex);
    k = over.confirmed;
    // A call that confirms is heard again; one that let a follow-up wait
    // its whole time is skipped by the next ones.
    if (k > 0) mark_silent(call, false);
    // Comes after the clearing above on purpose: a follow-up with 2 texts queued and 1 confirmed
    // is first cleared, then marked silent again. An ordinary send that goes unconfirmed does not
    // mark the call.
    if (follow_up && k < over.queued) mark_silent(call, true);
    if (k == texts.size()) co_return k;
  }
  // The texts can be moved out now, since over_call only read them and has ended.
  std::vector<std::string> rest(std::make_move_iterator(texts.begin() + k),
                                std::make_move_iterator(texts.end()));
  auto n = co_await send::send_chat(relay(), peer, std::move(rest), alert, nullptr);
  if (!n) co_return qn::fail(n.error());
  co_return k + *n;
}

}  // namespace ostrelid::chat::messenger
