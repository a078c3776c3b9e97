// The messenger: the core's chat service for the one own identity. It owns
// the chat history and serialises every access to it, and carries the state
// that everything sending or receiving chat items shares: the road table,
// the sets that keep concurrent deliveries, receipt runs and transfers from
// overlapping, the incoming-transfer registry and the callbacks into the
// shell. Every table has a mutex of its own, held for one table operation
// and never across a network call, a pause or a wait. Made once per chat
// stack and shared (std::shared_ptr).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/history.h"
#include "core/chat/incoming.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/messenger/receive.h"
#include "core/chat/messenger/send.h"
#include "core/chat/resume.h"
#include "core/chat/transfer_in.h"
#include "core/chat/transfer_out_ops.h"
#include "core/fleet/endpoints.h"
#include "core/roads/clients.h"
#include "core/roads/roads.h"
#include "core/runtime/channel.h"
#include "core/runtime/notifier.h"
#include "core/runtime/runtime.h"
#include "core/session/shared_identity.h"
#include "core/signal/signal.h"
#include "engine/crypto/random.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::messenger {

using history::History;
using incoming::Applied;
using qn::identity::Fingerprint;
using send::SendError;

// MessengerError: the failure of every fallible messenger operation.
struct MessengerError {
  struct Empty {};     // nothing to send
  struct TooLarge {};  // a photo or file beyond the frame limits
  struct Store {
    std::string text;  // the store error's display text
  };
  std::variant<Empty, TooLarge, Store> value;

  static MessengerError store(const store::StoreError& error) { return {Store{error.text()}}; }
  bool is_empty() const { return std::holds_alternative<Empty>(value); }
  // text: "Empty", "TooLarge" or the store's text.
  std::string text() const;
};

template <class T>
using Result = qn::Result<T, MessengerError>;

// Sent: the lines of a delivered batch after their status update, and why
// the delivery failed (nothing when send gave a count, however small).
struct Sent {
  std::vector<ChatLine> lines;
  std::optional<SendError> reason;
};

// Arrived: the verified sender of a mailbox item and what applying it did.
struct Arrived {
  Fingerprint sender;
  Applied applied;
};

// How long a text handed to an engine call may wait for the peer's
// confirmation (the engine gives up after 14 s), and how often it is read.
inline constexpr std::chrono::milliseconds kConfirmWait{15000};
inline constexpr std::chrono::milliseconds kConfirmPoll{25};
// What follows up an arrival (replies, acknowledgements, receipts) waits at
// most this long for a call's confirmation before it goes by the relay: the
// engine sends a text again 400 ms after its first send.
inline constexpr std::chrono::milliseconds kFollowUpWait{500};
// Ids per receipt envelope.
inline constexpr std::size_t kReceiptChunk = 40;
// A delivered receipt chunk's mark waits for an arrival to write it in the
// arrival's own transaction (a commit and its syncs fewer): while one is
// under way (which holds the history a lone write would wait for anyway) and
// until kMarkRideGap has passed since the last one ended (the arrivals of a
// burst follow one another closer than that), at most kMarkRideWait; then
// its run writes it alone.
inline constexpr std::chrono::milliseconds kMarkRideGap{3};
inline constexpr std::chrono::milliseconds kMarkRideWait{50};

// The tables of later operations, made empty here.
using resume::ResumeClock;
using data_path::Answering;
using data_path::DataPaths;
using data_path::Remote;

// Locked: a table with its mutex held for as long as the guard lives.
template <class T>
class Locked {
 public:
  Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

// TimerSet: a conversation's new timer and the notice line of the change,
// with its status after the send.
struct TimerSet {
  history::Timer timer;
  ChatLine line;
};
// Resent: per peer sent to, its lines as they stand after a resend pass.
using Resent = std::vector<std::pair<Fingerprint, Sent>>;

class Messenger : public std::enable_shared_from_this<Messenger> {
 public:
  using SessionTexts = std::function<void(const Fingerprint&, std::vector<std::string>)>;
  using OnLine = std::function<void(const std::string&, const ChatLine&)>;

  // make: the messenger over an opened history; an empty road table and
  // empty tables, no registry, no callbacks, direct data on. Its sends run
  // on rt, which must outlive every send.
  static std::shared_ptr<Messenger> make(runtime::Runtime& rt,
                                         std::shared_ptr<session::SharedIdentity> identity,
                                         std::shared_ptr<fleet::Endpoints> endpoints,
                                         std::shared_ptr<roads::Clients> clients,
                                         History history);

  // history: the history with its lock held; drop the guard before any wait.
  Locked<History> history();
  // lock_receipts: the set of receipt runs in progress ("dlv:<hex>").
  Locked<std::set<std::string>> lock_receipts();
  // sending: ids of own lines whose delivery is under way.
  Locked<std::set<std::string>> sending();
  // The tables of resends and transfers; their operations use them. When
  // the carrying and the stopped set are both held, carrying comes first.
  Locked<ResumeClock> resume_clock() { return {resume_m_, resume_clock_}; }
  Locked<std::set<std::string>> carrying() { return {carrying_m_, carrying_}; }
  Locked<std::set<std::string>> stopped() { return {stopped_m_, stopped_}; }
  Locked<std::map<std::string, std::int64_t>> restart_times() {
    return {restart_m_, restart_times_};
  }
  const std::shared_ptr<DataPaths>& data_paths() const { return data_paths_; }
  // set_on_line installs the callback told of outgoing transfer lines;
  // on_line gives it (null when none).
  void set_on_line(OnLine callback);
  std::shared_ptr<const OnLine> on_line();

  std::shared_ptr<transfer_in::TransferIn> transfers();
  void set_transfers(std::shared_ptr<transfer_in::TransferIn> registry);
  // The outgoing carrier's operations (null until one is installed).
  std::shared_ptr<transfer_out::TransferOut> transfers_out();
  void set_transfers_out(std::shared_ptr<transfer_out::TransferOut> carrier);
  void set_direct_data(bool on) { direct_data_.store(on, std::memory_order_relaxed); }
  bool direct_data() const { return direct_data_.load(std::memory_order_relaxed); }
  // set_on_session_texts installs the callback; session_texts calls it with
  // its slot locked, so it must only queue (never call back in here).
  void set_on_session_texts(SessionTexts callback);
  void session_texts(const Fingerprint& peer, std::vector<std::string> texts);

  // apply: one incoming envelope text of the peer's conversation.
  Result<Applied> apply(std::string_view peer_hex, std::string_view text, bool on_screen,
                        bool read_receipts);
  // arrived_on_session: a text that came inside an engine call with the
  // peer, proved by the call itself.
  Result<Applied> arrived_on_session(const Fingerprint& peer, std::string_view text,
                                     bool on_screen, bool read_receipts);
  // arrived: a chat item from a mailbox; nothing when its proof fails.
  Result<std::optional<Arrived>> arrived(const signal::SignalMessage& message,
                                         const std::optional<std::string>& on_screen_key,
                                         bool read_receipts);

  // arrived with a refusal test on the proven sender's hex, asked after the
  // proof and before anything is applied (a block made while items waited).
  using Refuse = std::function<bool(const std::string& hex)>;
  Result<std::optional<Arrived>> arrived(const signal::SignalMessage& message,
                                         const std::optional<std::string>& on_screen_key,
                                         bool read_receipts, const Refuse& refuse);

  // Receipt runs (receipts.cc): acknowledgements ("dlv") and read receipts
  // ("read") of the peer's lines as the store has them, 40 ids an envelope,
  // one run per kind and peer at a time.
  enum class ReceiptKind { kDelivered, kRead };
  runtime::Task<Result<void>> receipts(Fingerprint peer, ReceiptKind kind);
  runtime::Task<Result<void>> send_delivery_acks(Fingerprint peer);
  // ack_again acknowledges one line once more; the outcome is not looked at.
  runtime::Task<void> ack_again(Fingerprint peer, std::string id);

  // send_text_as records the text as SENDING lines and delivers them.
  runtime::Task<Result<Sent>> send_text_as(Fingerprint peer, std::string text, bool forwarded);
  // send_location: a place; Empty unless both are finite and in range.
  runtime::Task<Result<Sent>> send_location(Fingerprint peer, double latitude, double longitude,
                                            bool forwarded);
  // deliver_lines: line i travels as texts[i]; each ends SENT or FAILED.
  runtime::Task<Result<Sent>> deliver_lines(std::vector<ChatLine> lines,
                                            std::vector<std::string> texts, Fingerprint peer);
  // send: into the live call or link with the peer while it confirms them,
  // the rest by the relay. The count is the leading texts delivered.
  // kFollowUp waits at most kFollowUpWait for the call, and not at all on a
  // call that left a follow-up unconfirmed and has confirmed nothing since.
  enum class Wait { kConfirmed, kFollowUp };
  runtime::Task<qn::Result<std::size_t, SendError>> send(Fingerprint peer,
                                                          std::vector<std::string> texts,
                                                          bool alert);
  runtime::Task<qn::Result<std::size_t, SendError>> send(Fingerprint peer,
                                                          std::vector<std::string> texts,
                                                          bool alert, Wait wait);

  // open_data_path opens a direct data path to the peer under the caller's
  // id (blocking; run it on a blocking thread): its engine call in InCall,
  // or null when direct data is off or the path did not come up.
  roads::SharedCall open_data_path(const Fingerprint& peer, const std::string& id);
  // data_signals acts on the dpo, dpa and dpx envelopes of one verified
  // batch from the peer (others are ignored); it waits for nothing it starts.
  void data_signals(const Fingerprint& peer, const std::vector<envelope::ChatEnvelope>& envelopes,
                    bool is_contact);

  // set_timer stores the next version of the conversation's timer with
  // these seconds, records a notice line and tells the peer. Nothing when
  // the seconds are unchanged or outside 0 to the envelope's maximum.
  runtime::Task<Result<std::optional<TimerSet>>> set_timer(Fingerprint peer,
                                                           std::int64_t seconds);
  // delete_for_everyone tells the peer, then deletes one of my lines of the
  // conversation; false (nothing sent) for any other id.
  runtime::Task<Result<bool>> delete_for_everyone(Fingerprint peer, std::string id);
  // resend_unsent delivers my unsent text and location lines that the cause
  // lets go (all peers, or the one a cause names), in batches.
  runtime::Task<Result<Resent>> resend_unsent(std::optional<Fingerprint> peer,
                                              resume::ResendCause cause);
  // resume_transfers probes the peer about my unfinished photos and files,
  // each at most once per restart gap; failures are swallowed.
  runtime::Task<void> resume_transfers(std::optional<Fingerprint> peer,
                                       resume::ResendCause cause);
  // The wall clock of those passes (chat::wall_ms unless a test sets its
  // own before any pass).
  void set_wall_clock(history::WallClock clock) { wall_ = std::move(clock); }
  std::int64_t wall_now() const { return wall_ ? wall_() : chat::wall_ms(); }

  const std::shared_ptr<roads::Roads>& roads() const { return roads_; }
  const std::shared_ptr<session::SharedIdentity>& identity() const { return identity_; }
  const std::shared_ptr<fleet::Endpoints>& endpoints() const { return endpoints_; }
  const std::shared_ptr<roads::Clients>& clients() const { return clients_; }
  runtime::Runtime& runtime() const { return rt_; }
  // use_ids_from: where new line ids come from (the system's random source
  // unless a test scripts them); set before any send.
  void use_ids_from(qn::crypto::RandomSource& random) { ids_ = &random; }
  // relay: what send::send_chat needs of this messenger.
  send::Relay relay() const { return {rt_, identity_, endpoints_, clients_}; }

 private:
  Messenger(runtime::Runtime& rt, std::shared_ptr<session::SharedIdentity> identity,
            std::shared_ptr<fleet::Endpoints> endpoints, std::shared_ptr<roads::Clients> clients,
            History history);

  // One text of a batch and the line it carries, if the history took one.
  struct Piece {
    std::optional<ChatLine> line;
    std::string text;
  };
  // SendingIds: a batch's ids in the sending set for as long as it lives, so
  // that an aborted send leaves none behind.
  class SendingIds {
   public:
    SendingIds(std::shared_ptr<Messenger> owner, std::vector<std::string> ids)
        : owner_(std::move(owner)), ids_(std::move(ids)) {
      auto set = owner_->sending();
      for (const auto& id : ids_) set->insert(id);
    }
    ~SendingIds() { release(); }
    SendingIds(const SendingIds&) = delete;
    SendingIds& operator=(const SendingIds&) = delete;

    void release() {
      if (!owner_) return;
      {
        auto set = owner_->sending();
        for (const auto& id : ids_) set->erase(id);
      }
      owner_.reset();
    }

   private:
    std::shared_ptr<Messenger> owner_;
    std::vector<std::string> ids_;
  };
  runtime::Task<Result<Sent>> deliver(std::vector<Piece> pieces, Fingerprint peer,
                                      std::shared_ptr<SendingIds> ids);
  // over_call hands texts to the engine call: how many it took, and how
  // many leading ones the peer confirmed.
  struct OverCall {
    std::size_t queued = 0;
    std::size_t confirmed = 0;
  };
  runtime::Task<OverCall> over_call(std::shared_ptr<qn::call::Call> call,
                                    const std::vector<std::string>& texts,
                                    std::chrono::milliseconds wait);
  // Calls that left a follow-up unconfirmed: skipped by follow-ups until
  // they confirm a text again.
  bool silent(const std::shared_ptr<qn::call::Call>& call);
  void mark_silent(const std::shared_ptr<qn::call::Call>& call, bool on);
  Result<history::Timer> timer_of(const std::string& peer_hex);
  // A receipt run's mark of a delivered chunk, waiting for a transaction.
  struct Mark {
    std::string hex;
    std::vector<std::string> ids;
    bool read = false;
    std::optional<MessengerError> error;
    std::atomic<bool> done{false};
    runtime::Notifier written;
  };
  // mark_delivered writes a delivered chunk's mark (read receipts move the
  // lines to READ, acknowledgements set their flag): in the transaction of
  // an arrival of the burst under way (see kMarkRideGap), else alone. It
  // ends once the mark is stored or failed.
  runtime::Task<Result<void>> mark_delivered(std::string hex, std::vector<std::string> ids,
                                             bool read);
  static Result<void> write_mark(History& h, const Mark& mark);

  runtime::Runtime& rt_;
  const std::shared_ptr<session::SharedIdentity> identity_;
  const std::shared_ptr<fleet::Endpoints> endpoints_;
  const std::shared_ptr<roads::Clients> clients_;
  const std::string own_uri_;  // the identity's, which never changes
  receive::Proofs proofs_;
  std::mutex history_m_;
  History history_;
  std::mutex receipts_m_;
  std::set<std::string> receipts_;
  std::mutex marks_m_;
  std::vector<std::shared_ptr<Mark>> marks_;  // waiting for an arrival
  // Arrivals under way and when the last one ended (the runtime's clock),
  // for the marks' wait.
  std::atomic<int> arriving_{0};
  std::atomic<std::uint64_t> arrival_ended_ms_{0};
  class Arriving;
  std::mutex sending_m_;
  std::set<std::string> sending_;
  std::mutex resume_m_;
  ResumeClock resume_clock_;
  const std::shared_ptr<roads::Roads> roads_;
  std::mutex carrying_m_;
  std::set<std::string> carrying_;
  std::mutex stopped_m_;
  std::set<std::string> stopped_;
  std::mutex restart_m_;
  std::map<std::string, std::int64_t> restart_times_;
  const std::shared_ptr<DataPaths> data_paths_;
  std::mutex transfers_m_;
  std::shared_ptr<transfer_in::TransferIn> transfers_;
  std::mutex transfers_out_m_;
  std::shared_ptr<transfer_out::TransferOut> transfers_out_;
  std::mutex on_line_m_;
  std::shared_ptr<const OnLine> on_line_;
  std::mutex silent_m_;
  std::vector<std::weak_ptr<qn::call::Call>> silent_;
  std::mutex session_texts_m_;
  std::shared_ptr<const SessionTexts> on_session_texts_;
  std::atomic<bool> direct_data_{true};
  qn::crypto::RandomSource* ids_ = &qn::crypto::system_random();
  history::WallClock wall_;
};

}  // namespace ostrelid::chat::messenger
