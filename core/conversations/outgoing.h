// What the facade needs of the outgoing-transfer carrier, behind one small
// interface: the carrier's owner installs it. Until one is installed,
// transfers fail as unreadable and wants are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chat/chat_line.h"
#include "core/chat/envelope.h"
#include "core/chat/incoming.h"
#include "core/chat/messenger/messenger.h"
#include "core/runtime/runtime.h"

namespace ostrelid::conversations {

class Outgoing {
 public:
  virtual ~Outgoing() = default;
  // send_transfer records and starts sending a photo (no name) or a file;
  // the answer is the line it recorded.
  virtual runtime::Task<chat::messenger::Result<chat::ChatLine>> send_transfer(
      qn::identity::Fingerprint peer, std::vector<std::uint8_t> bytes,
      std::optional<std::string> name, bool photo, bool forwarded) = 0;
  // answer hands the peer's wants about this user's transfers on.
  virtual runtime::Task<void> answer(qn::identity::Fingerprint peer,
                                     std::vector<chat::incoming::Want> wants) = 0;
  // shown_mine: display state of an unfinished outgoing transfer, as JSON.
  virtual std::optional<nlohmann::ordered_json> shown_mine(const std::string& key,
                                                           const std::string& id,
                                                           bool direct) = 0;
};

}  // namespace ostrelid::conversations
