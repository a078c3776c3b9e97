// The conversations facade: the face of the chat stack that the interface's
// chat commands, the shell's incoming task and its periodic tasks call. It
// keeps no chat data of its own: the history (under the messenger's history
// lock), the session and the messenger hold it all. Shared between callers
// (std::shared_ptr) and safe to call from any worker.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/backup/text.h"
#include "core/chat/messenger/carrier.h"
#include "core/chat/messenger/messenger.h"
#include "core/conversations/outgoing.h"
#include "core/conversations/records.h"
#include "core/session/session.h"
#include "core/signal/signal.h"

namespace ostrelid::conversations {

using qn::identity::Fingerprint;
template <class T>
using Result = qn::Result<T, ChatFailure>;

// The largest file sent: 40,000 frames of 640 bytes.
inline constexpr std::size_t kMaxFileBytes = 25'600'000;
inline constexpr std::int64_t kPageLines = 100;
inline constexpr std::size_t kMaxForwardTargets = 5;

// A picture the backup archive is to hold: its image id and the stored file.
using PictureList = std::vector<std::pair<std::string, std::string>>;
using PictureMap = std::map<std::string, std::vector<std::uint8_t>>;

class Conversations : public std::enable_shared_from_this<Conversations> {
 public:
  // make: no conversation on screen, read receipts on.
  static std::shared_ptr<Conversations> make(std::shared_ptr<session::Session> session,
                                             std::shared_ptr<chat::messenger::Messenger> messenger);

  // The carrier and data paths; null drops wants and signals.
  void set_outgoing(std::shared_ptr<Outgoing> outgoing);
  // install_carrier makes the messenger's transfer carrier (its pump on
  // clock) and sets it as the outgoing seam; sends need the incoming
  // registry installed on the messenger (set_transfers). The carrier is
  // returned for the periodic ask for missing frames (ask_for_missing).
  std::shared_ptr<chat::messenger::Carrier> install_carrier(
      qn::net::Clock& clock = qn::net::engine_clock());

  Result<Fingerprint> contact(const std::string& key) const;
  std::optional<std::string> name_of(const std::string& key) const;
  StandingView standing(const std::string& key) const;
  bool shows_read() const { return read_receipts_.load(); }
  void set_read_receipts(bool on) { read_receipts_.exchange(on); }
  std::optional<std::string> on_screen() const;
  // open keeps the key lower-cased: settle compares it with the peer's hex.
  Result<void> open(const std::string& key);
  void close();
  Result<std::vector<ChatLine>> page(const std::string& key,
                                     std::optional<std::int64_t> before = std::nullopt);
  Result<std::vector<Head>> heads();
  Result<Timer> timer(const std::string& key);
  Result<void> delete_conversation(const std::string& key);
  Result<std::vector<CallEntry>> call_log();
  Result<void> delete_call(const std::string& id);
  // transfer_shown: how one of my unfinished transfers shows; direct is
  // false while direct data is off (always relay).
  std::optional<Json> transfer_shown(const std::string& key, const std::string& id,
                                     bool direct = true);
  // sweep: the changes of the lines expired by now_ms, and the next expiry.
  Result<std::pair<std::vector<Change>, std::optional<std::int64_t>>> sweep(std::int64_t now_ms);

  runtime::Task<Result<ChatLine>> send_file(std::string key, std::vector<std::uint8_t> bytes,
                                            std::string name);
  runtime::Task<Result<ChatLine>> send_photo(std::string key, std::vector<std::uint8_t> bytes);
  runtime::Task<Result<std::size_t>> forward_line(std::string from, std::string id,
                                                  std::vector<std::string> targets);

  // The incoming path: nothing when the item is refused or comes from a
  // blocked peer. arrived and arrived_on_session answer once the item is
  // stored: what it leaves to send (replies, wants, acknowledgements,
  // receipts) follows on a task of its own per peer, so that nothing the
  // next arrival needs waits on the network. settle sends before it answers.
  runtime::Task<Result<std::optional<Change>>> arrived(signal::SignalMessage message);
  runtime::Task<Result<std::optional<Change>>> arrived_on_session(Fingerprint peer,
                                                                  std::string text);
  runtime::Task<Result<std::optional<Change>>> settle(Fingerprint peer,
                                                      chat::incoming::Applied applied,
                                                      std::optional<std::string> on_screen_key);
  runtime::Task<Result<void>> receipts_for(std::string key);

  // Backup and restore; both hold the history lock for their store part,
  // so run them on the blocking pool.
  Result<std::pair<backup::Data, PictureList>> backup();
  Result<Restored> restore(const backup::Data& data, const PictureMap& pictures,
                           const std::string& picture_dir);

  chat::messenger::Messenger& messenger() { return *messenger_; }
  // follow_ups_pending: peers whose follow-ups are still being sent.
  std::size_t follow_ups_pending() const;

 private:
  // What one or more arrivals from a peer leave to send.
  struct FollowUps {
    std::vector<std::string> replies;
    std::vector<chat::incoming::Want> wants;
    std::vector<std::string> again;  // received lines that came again
    bool contact = false;
    bool receipts = false;  // shown with news: read receipts
    void merge(FollowUps more);
  };
  // take: the follow-ups of an applied item, its data path signals acted on
  // at once (they wait for nothing); nothing for a blocked peer.
  std::optional<FollowUps> take(const Fingerprint& peer, chat::incoming::Applied& applied,
                                bool shown);
  // change_of: what the store says after the item; countdowns started when
  // shown.
  Result<Change> change_of(const std::string& hex, chat::incoming::Applied applied, bool shown);
  runtime::Task<Result<void>> follow_up(Fingerprint peer, FollowUps f);
  // queue_follow_ups merges into the peer's pending follow-ups and starts
  // their drain unless one runs.
  void queue_follow_ups(const Fingerprint& peer, FollowUps f);
  static runtime::Task<void> drain(std::shared_ptr<Conversations> self, Fingerprint peer);
  template <typename R>
  runtime::Task<void> send_in_chunks(Fingerprint peer, std::vector<std::string> ids);
  runtime::Task<void> answer_again(Fingerprint peer, std::vector<std::string> ids);

  Conversations(std::shared_ptr<session::Session> session,
                std::shared_ptr<chat::messenger::Messenger> messenger)
      : session_(std::move(session)), messenger_(std::move(messenger)) {}
  std::shared_ptr<Outgoing> outgoing() const;

  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<chat::messenger::Messenger> messenger_;
  mutable std::mutex on_screen_m_;
  std::optional<std::string> on_screen_key_;
  std::atomic<bool> read_receipts_{true};
  mutable std::mutex outgoing_m_;
  std::shared_ptr<Outgoing> outgoing_;
  mutable std::mutex follow_m_;
  std::map<std::string, FollowUps> follow_;  // by peer hex, waiting for the drain
  std::set<std::string> draining_;
};

}  // namespace ostrelid::conversations
