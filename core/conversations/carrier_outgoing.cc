/*
 * Passes the facade's calls on to the messenger's carrier, adapting arguments and results, and
 * joins the two. Conversations::install_carrier creates the carrier and sets the adapter as the
 * outgoing seam.
 */
#include "core/conversations/carrier_outgoing.h"

#include "core/conversations/conversations.h"

namespace ostrelid::conversations {

using runtime::Task;

Task<chat::messenger::Result<chat::ChatLine>> CarrierOutgoing::send_transfer(
    Fingerprint peer, std::vector<std::uint8_t> bytes, std::optional<std::string> name,
    bool photo, bool forwarded) {
  // The carrier takes the name before the bytes and a flag for a file, so photo is inverted.
  co_return co_await carrier_->send_transfer(std::move(peer), std::move(name), std::move(bytes),
                                             !photo, forwarded);
}

Task<void> CarrierOutgoing::answer(Fingerprint peer, std::vector<chat::incoming::Want> wants) {
  if (wants.empty()) co_return;
  auto m = carrier_->messenger();
  // Without a messenger there is no runtime to work on, so the wants are dropped.
  if (!m) co_return;
  // Named, not a temporary of the await: g++ 12 destroys such a lambda's
  // captures twice.
  auto serve = [carrier = carrier_, peer, wants = std::move(wants)]() {
    try {
      carrier->answer(peer, wants);
    } catch (...) {
      // A want that cannot be served now is asked again by the peer.
    }
  };
  co_await m->runtime().blocking(std::move(serve));
}

std::optional<nlohmann::ordered_json> CarrierOutgoing::shown_mine(const std::string& key,
                                                                  const std::string& id,
                                                                  bool direct) {
  auto peer = Fingerprint::from_hex(key);
  if (!peer) return std::nullopt;
  // The lookup uses the parsed fingerprint's own hex form, not the caller's spelling of the key.
  auto shown = carrier_->shown_mine(peer->hex(), id, direct);
  if (!shown) return std::nullopt;
  return nlohmann::ordered_json(std::string(chat::resume::text(*shown)));
}

// Until this has run, outgoing() is empty, and sending a file or photo fails as unreadable.
std::shared_ptr<chat::messenger::Carrier> Conversations::install_carrier(qn::net::Clock& clock) {
  auto carrier = chat::messenger::Carrier::install(messenger_, clock);
  set_outgoing(std::make_shared<CarrierOutgoing>(carrier));
  return carrier;
}

}  // namespace ostrelid::conversations
