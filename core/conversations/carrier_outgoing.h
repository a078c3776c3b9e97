// The facade's outgoing seam joined to the messenger's transfer carrier:
// photos and files the user sends or forwards are recorded and carried to
// the peer, the peer's wants are served, and an unfinished transfer's
// display state is read back as the interface's word.
#pragma once

#include <memory>

#include "core/chat/messenger/carrier.h"
#include "core/conversations/outgoing.h"

namespace ostrelid::conversations {

class CarrierOutgoing final : public Outgoing {
 public:
  explicit CarrierOutgoing(std::shared_ptr<chat::messenger::Carrier> carrier)
      : carrier_(std::move(carrier)) {}

  runtime::Task<chat::messenger::Result<chat::ChatLine>> send_transfer(
      qn::identity::Fingerprint peer, std::vector<std::uint8_t> bytes,
      std::optional<std::string> name, bool photo, bool forwarded) override;
  // answer serves the wants on the blocking pool: a want may read and
  // encipher a stored file of up to 25,600,000 bytes.
  runtime::Task<void> answer(qn::identity::Fingerprint peer,
                             std::vector<chat::incoming::Want> wants) override;
  // shown_mine: the Shown word as a JSON string; nothing for a key that is
  // no fingerprint or a line that is not one of my unfinished transfers.
  std::optional<nlohmann::ordered_json> shown_mine(const std::string& key, const std::string& id,
                                                   bool direct) override;

  const std::shared_ptr<chat::messenger::Carrier>& carrier() const { return carrier_; }

 private:
  std::shared_ptr<chat::messenger::Carrier> carrier_;
};

}  // namespace ostrelid::conversations
