// The receiver's check of a sealed chat item on fuzzed messages: the input
// is the opened signalling text. It must never crash, and an item it
// accepts must name its key's owner, carry the MAC of its body and hold a
// proof that checks on its own.
#include <cstdlib>
#include <string>

#include "core/chat/auth.h"
#include "core/chat/messenger/receive.h"
#include "fuzz/fixed_receiver.h"

namespace {

namespace chat = ostrelid::chat;
using qn::identity::Fingerprint;
using qn::identity::Identity;

void check(bool ok) {
  if (!ok) std::abort();
}

const Identity& receiver() { return ostrelid::fuzz::fixed_receiver(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto message = ostrelid::signal::SignalMessage::decode(text);
  if (!message) return 0;
  auto seen = chat::receive::verified(receiver(), *message);
  if (!seen) return 0;
  auto named = Fingerprint::parse(message->from);
  auto of_key = Fingerprint::of_public_key(message->key.value_or(""));
  check(named && of_key && *named == *of_key);
  check(message->mac == chat::auth::mac(message->mk.value_or(""), *message->body));
  if (message->sig && !message->sig->empty()) {
    check(qn::identity::verify(
        *message->key,
        chat::auth::chat_key_statement(message->from, receiver().fingerprint().uri(),
                                       *message->mk),
        *message->sig));
  } else {
    check(message->ak && message->dh && message->dhsig);
  }
  return 0;
}
