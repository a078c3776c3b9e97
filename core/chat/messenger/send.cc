/*
 * Turns a list of envelope texts into sealed items and posts them to one peer's mailbox. send_chat
 * takes the current endpoint, looks up the peer's directory entry, checks its key against the URI,
 * and has seal_batch build the items inside the shared identity's callback. The sealed items then
 * go to offline::deliver_all, which calls back into a post function for each attempt. The endpoint
 * list is told how the client and lookup steps went, but not how the posts went.
 */
#include "core/chat/messenger/send.h"

#include "core/chat/messenger/offline.h"
#include "core/signal/signal.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/random.h"

namespace ostrelid::chat::send {
namespace {

using qn::identity::Fingerprint;
using qn::identity::Identity;

// draw_mk: 32 random bytes as base64; empty when the random source fails.
std::string draw_mk() {
  std::uint8_t bytes[32];
  if (!qn::crypto::system_random().fill(bytes, sizeof bytes)) return {};
  std::string mk = qn::crypto::base64_encode(bytes, sizeof bytes);
  std::fill(std::begin(bytes), std::end(bytes), 0);
  return mk;
}

}  // namespace

std::string_view text(SendError error) {
  switch (error) {
    case SendError::kNotRegistered:
      return "NotRegistered";
    case SendError::kUnreachable:
      return "Unreachable";
    case SendError::kNotTheirKey:
      return "NotTheirKey";
    case SendError::kNoProof:
      return "NoProof";
    case SendError::kSealFailed:
      return "SealFailed";
  }
  // Reached only by a value outside the enum, such as one cast from a byte.
  return "Unreachable";
}

qn::Result<Sealed, SendError> seal_batch(const Identity& identity, std::string_view peer_uri,
                                         const rendezvous::Directory& directory,
                                         const std::vector<std::string>& texts) {
  return seal_batch(identity, auth::card_of(identity), peer_uri, directory, texts);
}

qn::Result<Sealed, SendError> seal_batch(const Identity& identity, const auth::Card& own_card,
                                         std::string_view peer_uri,
                                         const rendezvous::Directory& directory,
                                         const std::vector<std::string>& texts) {
  Sealed out;
  out.own_uri = identity.fingerprint().uri();
  const std::string own_key = identity.public_key();
  // A receiver checks a V2 proof against our card: without one, V1.
  std::optional<auth::Card> peer_card;
  if (directory.dh && !own_card.signature.empty()) peer_card = directory.dh;

  const std::string mk = draw_mk();
  if (mk.empty()) return qn::fail(SendError::kSealFailed);
  auto proof = auth::prove(identity, out.own_uri, peer_uri, mk, directory.identity_key, peer_card);
  if (!proof) return qn::fail(SendError::kNoProof);

  // A missing or invalid PQ card does not fail the batch: the items are sealed with the identity
  // key alone.
  const bool hybrid = directory.pq && auth::pq_card_is_valid(peer_uri, directory.identity_key,
                                                             *directory.pq);
  // One message serves the whole batch: the sender and proof fields are set once, and the loop
  // below replaces only mac and body.
  signal::SignalMessage item;
  item.kind = signal::SignalType::Chat;
  item.from = out.own_uri;
  item.key = own_key;
  item.mk = mk;
  // The item carries either sig or the three fields ak, dh and dhsig, never both, since it starts
  // empty and one branch runs.
  if (const auto* v1 = std::get_if<auth::KeyProof::V1>(&proof->value)) {
    item.sig = v1->sig;
  } else {
    item.ak = std::get<auth::KeyProof::V2>(proof->value).ak;
    item.dh = own_card.key;
    item.dhsig = own_card.signature;
  }
  out.items.reserve(texts.size());
  for (const std::string& text : texts) {
    item.mac = auth::mac(mk, text);
    item.body = text;
    auto sealed = hybrid ? qn::identity::seal_hybrid(directory.identity_key, directory.pq->key,
                                                     item.encode())
                         : qn::identity::seal(directory.identity_key, item.encode());
    // One failed item drops the whole batch, so the caller never gets a shorter list whose
    // positions no longer match its texts.
    if (!sealed) return qn::fail(SendError::kSealFailed);
    out.items.push_back(std::move(*sealed));
  }
  return out;
}

runtime::Task<qn::Result<std::size_t, SendError>> send_chat(Relay relay, Fingerprint peer,
                                                            std::vector<std::string> texts,
                                                            bool alert,
                                                            std::function<void()> on_accepted) {
  // The one success with a count of zero; no endpoint is asked.
  if (texts.empty()) co_return std::size_t{0};
  // Kept for the whole call, so failed and succeeded name the server that was really used even if
  // the current one changes during the lookup.
  const fleet::Endpoint entry = relay.endpoints->current();
  auto client = relay.clients->get(entry);
  if (!client) {
    relay.endpoints->failed(entry.url);
    co_return qn::fail(SendError::kUnreachable);
  }
  const std::string uri = peer.uri();
  auto directory = co_await client->lookup(uri);
  if (!directory) {
    // A 404 is the server's answer about the peer, so the endpoint is not marked as failed; any
    // other lookup error marks it.
    const auto* status = std::get_if<rendezvous::RendezvousError::Status>(&directory.error().value);
    if (status && status->code == 404) co_return qn::fail(SendError::kNotRegistered);
    relay.endpoints->failed(entry.url);
    co_return qn::fail(SendError::kUnreachable);
  }
  relay.endpoints->succeeded(entry.url);
  // Must come before sealing: otherwise the texts would be sealed to a key that does not belong to
  // the peer's URI.
  if (!auth::key_names(uri, directory->identity_key)) co_return qn::fail(SendError::kNotTheirKey);

  auto sealed = relay.identity->with(
      [&](const Identity& identity) { return seal_batch(identity, uri, *directory, texts); });
  if (!sealed) co_return qn::fail(sealed.error());

  // Shared because the posts of one window run at the same time and each holds its own reference
  // to the items.
  auto items = std::make_shared<Sealed>(std::move(*sealed));
  offline::Post post = [client, items, uri, alert](std::size_t i) -> runtime::Task<bool> {
    // The inner lambda captures nothing and takes its values as parameters, because a coroutine
    // copies parameters into its frame, while captures stay in the closure object, which may be
    // gone when the coroutine resumes.
    return [](std::shared_ptr<rendezvous::Rendezvous> client, std::shared_ptr<Sealed> items,
              std::string uri, bool quiet, std::size_t i) -> runtime::Task<bool> {
      auto result = co_await client->send(uri, items->own_uri, items->items[i], quiet, "chat",
                                          std::nullopt);
      // Only item 0 of an alerting batch is posted with quiet false, on its repeated attempts too;
      // the others go quietly.
      co_return result.ok();
    }(client, items, uri, !(alert && i == 0), i);
  };
  const std::size_t n =
      co_await offline::deliver_all(relay.rt, items->items.size(), post, std::move(on_accepted));
  // A partial delivery is a success: of 5 texts with the third refused on all attempts, n is 2 and
  // the last two are not posted.
  if (n == 0) co_return qn::fail(SendError::kUnreachable);
  co_return n;
}

}  // namespace ostrelid::chat::send
