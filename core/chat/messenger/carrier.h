// The outgoing transfer carrier: turns a photo or file the user sends into
// a chat line and a staged transfer, and runs one carrier task per transfer
// that moves its frames over the best road to the peer (the live call or a
// direct link, a direct data path for a large file, the relay for the
// rest), keeping the line's progress and status current. It also serves
// the peer's wants about a transfer, rebuilds the frames of an earlier one
// from its stored file and key, asks peers for what incoming transfers
// still lack, and tells the interface how an unfinished transfer stands.
//
// One carrier per messenger, installed on it as its outgoing-transfer
// operations (install). It holds the messenger weakly; a running task holds
// it strongly until it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/incoming.h"
#include "core/chat/messenger/messenger.h"
#include "core/chat/transfer_out.h"
#include "core/chat/transfer_out_ops.h"
#include "core/chat/transfer_pump.h"
#include "engine/net/clock.h"

namespace ostrelid::chat::resume {

// Shown: the display state of one of my unfinished outgoing transfers.
enum class Shown : std::uint8_t {
  kMoving = 0,
  kConnectingDirect = 1,
  kPaused = 2,
  kWaitingDirect = 3,
  kDirectOff = 4,
  kStopped = 5,
  kFailed = 6,
};
// text: "moving", "connectingDirect", ... as the interface reads them.
std::string_view text(Shown shown);

}  // namespace ostrelid::chat::resume

namespace ostrelid::chat::messenger {

// How a carrier task ended.
enum class CarryOutcome : std::uint8_t { kComplete = 0, kFailed = 1, kWaitingDirect = 2 };

// Files larger than this go over a direct data path, never the relay.
inline constexpr std::uint64_t kRelayLimit = 1000000;
// The longest name a transfer is staged under, in UTF-8 bytes: the largest
// announcement then still fits one in-call text.
inline constexpr std::size_t kMaxStagedNameBytes = 510;

// staging_name: the safe name cut to at most 510 UTF-8 bytes on a
// character boundary, keeping its extension. The one name of a transfer:
// its line, its own copy and its announcement.
std::string staging_name(std::string_view name);

class Carrier final : public transfer_out::TransferOut,
                      public std::enable_shared_from_this<Carrier> {
 public:
  // Opens a direct data path to the peer under a fresh path id: its live
  // engine call, or null when none came up or direct data is off.
  using OpenPath = std::function<std::shared_ptr<qn::call::Call>(const Fingerprint& peer,
                                                                 const std::string& path_id)>;

  // install makes the messenger's carrier and sets it on the messenger.
  // The pump sleeps and reads time on clock.
  static std::shared_ptr<Carrier> install(const std::shared_ptr<Messenger>& messenger,
                                          qn::net::Clock& clock = qn::net::engine_clock());

  // send_transfer: a photo (is_file false) or a file; the recorded line.
  runtime::Task<Result<ChatLine>> send_transfer(Fingerprint peer, std::optional<std::string> name,
                                                std::vector<std::uint8_t> data, bool is_file,
                                                bool forwarded);
  // spawn_carry starts a carrier task unless one runs for the id.
  void spawn_carry(const Fingerprint& peer, std::shared_ptr<const transfer_out::Staged> staged,
                   std::shared_ptr<const std::vector<std::string>> frames, std::uint64_t already,
                   bool fresh);
  // leg: one send over an engine call (blocking).
  transfer_out::PumpResult leg(const std::shared_ptr<qn::call::Call>& call, bool direct,
                               std::span<const std::string> frames, std::size_t start,
                               const std::string& announcement, const std::string& peer_hex,
                               const std::string& id, std::uint64_t already, std::uint64_t total);

  std::optional<transfer_out::Staged> restage(const Fingerprint& peer,
                                              std::string_view id) override;
  envelope::ChatEnvelope probe_of(const envelope::ChatEnvelope& e) override;
  // answer serves the peer's wants about my transfers.
  void answer(const Fingerprint& peer, const std::vector<incoming::Want>& wants);

  void progress(const std::string& peer_hex, const std::string& id, double fraction);
  void carried(const std::string& peer_hex, const std::string& id, CarryOutcome outcome);
  void tell(const std::string& peer_hex, const std::optional<ChatLine>& line);
  std::optional<resume::Shown> shown_mine(const std::string& peer_hex, const std::string& id,
                                          bool direct);
  // ask_for_missing sends an fneed for each need of the incoming sweep, run
  // at now_ms (the wall clock when none).
  runtime::Task<void> ask_for_missing(std::optional<std::int64_t> now_ms = std::nullopt);

  // set_path_opener replaces how large files open a direct data path (the
  // messenger's open_data_path unless set).
  void set_path_opener(OpenPath open);
  // Counters for tests: frames handed to engine calls, texts accepted by
  // the relay.
  std::uint64_t frames_over_calls() const { return frames_over_calls_.load(); }
  // messenger: the messenger it carries for, null once that is gone.
  std::shared_ptr<Messenger> messenger() const { return messenger_.lock(); }

 private:
  Carrier(std::weak_ptr<Messenger> messenger, qn::net::Clock& clock)
      : messenger_(std::move(messenger)), clock_(clock) {}
  struct Job;
  static runtime::Task<void> run(std::shared_ptr<Carrier> self, std::shared_ptr<Messenger> m,
                                 std::shared_ptr<Job> job);
  runtime::Task<CarryOutcome> carry(std::shared_ptr<Messenger> m, std::shared_ptr<Job> job);
  runtime::Task<bool> relay(std::shared_ptr<Messenger> m, std::shared_ptr<Job> job,
                            std::vector<std::string> texts, bool alert, bool with_progress,
                            std::size_t start);
  transfer_out::PumpResult path_leg(const std::shared_ptr<Messenger>& m,
                                    const std::shared_ptr<qn::call::Call>& call, const Job& job,
                                    std::size_t start);
  OpenPath opener() const;

  std::weak_ptr<Messenger> messenger_;
  qn::net::Clock& clock_;
  mutable std::mutex open_m_;
  OpenPath open_;
  std::atomic<std::uint64_t> frames_over_calls_{0};
};

}  // namespace ostrelid::chat::messenger
