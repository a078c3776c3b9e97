// A recording stand-in for the outgoing-transfer carrier: it records each
// call, and a sent transfer as a SENDING line
// of the peer's conversation, so that the facade's sends and settle can be
// checked without a carrier.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/chat/envelope_text.h"
#include "core/conversations/outgoing.h"

namespace ostrelid::conversations::testing {

// The mutex guards both lists, since the tasks may run on runtime threads while a test reads. The
// readers hand out copies, so a test can walk a result while further calls are recorded.
class RecordingOutgoing : public Outgoing {
 public:
  // Holds the byte count and not the bytes, so tests can check how much was sent but not the
  // content.
  struct Transfer {
    std::string peer;
    std::size_t size = 0;
    std::optional<std::string> name;
    bool photo = false;
    bool forwarded = false;
  };
  explicit RecordingOutgoing(std::shared_ptr<chat::messenger::Messenger> messenger)
      : messenger_(std::move(messenger)) {}

  runtime::Task<chat::messenger::Result<chat::ChatLine>> send_transfer(
      qn::identity::Fingerprint peer, std::vector<std::uint8_t> bytes,
      std::optional<std::string> name, bool photo, bool forwarded) override {
    {
      // The lock covers the list alone and is released before the history is touched. The entry
      // stays even when recording the line fails below.
      std::lock_guard lock(m_);
      transfers_.push_back({peer.hex(), bytes.size(), name, photo, forwarded});
    }
    // The line's text is the photo text for a photo, else the file's name, else the word file.
    chat::ChatLine line = chat::ChatLine::make(
        chat::envelope::new_id(), true,
        photo ? std::string(chat::kPhotoText) : name.value_or("file"), chat::wall_ms());
    line.kind = photo ? chat::Kind::kImage : chat::Kind::kFile;
    line.status = chat::Status::kSending;
    line.progress = 0;
    line.forwarded = forwarded;
    auto recorded = messenger_->history()->record(peer.hex(), line, false);
    if (!recorded) {
      co_return qn::fail(chat::messenger::MessengerError::store(recorded.error()));
    }
    // The history may succeed without giving a record back; the line as built here is then the
    // answer.
    co_return *recorded ? (*recorded)->line : line;
  }
  runtime::Task<void> answer(qn::identity::Fingerprint peer,
                             std::vector<chat::incoming::Want> wants) override {
    // The lock lives until the coroutine ends, which is sound because nothing is awaited while it
    // is held.
    std::lock_guard lock(m_);
    for (auto& w : wants) wants_.emplace_back(peer.hex(), std::move(w));
    co_return;
  }
  std::optional<nlohmann::ordered_json> shown_mine(const std::string&, const std::string&,
                                                   bool) override {
    return std::nullopt;
  }

  std::vector<Transfer> transfers() {
    std::lock_guard lock(m_);
    return transfers_;
  }
  std::vector<std::pair<std::string, chat::incoming::Want>> wants() {
    std::lock_guard lock(m_);
    return wants_;
  }
 private:
  std::shared_ptr<chat::messenger::Messenger> messenger_;
  std::mutex m_;
  std::vector<Transfer> transfers_;
  std::vector<std::pair<std::string, chat::incoming::Want>> wants_;
};

}  // namespace ostrelid::conversations::testing
