// Rendezvous server replies on arbitrary bytes: reading must never crash,
// and whatever it keeps must hold what the readers promise (items with a
// payload and no negative age, ICE entries with at least one URL, a
// directory with an identity key).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/rendezvous/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rv = ostrelid::rendezvous;
  auto reply = rv::parse_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  for (const rv::Envelope& e : rv::read_envelopes(*reply, "https://s")) {
    if (e.payload.empty() || e.age_ms < 0 || e.server != "https://s") std::abort();
  }
  for (const rv::IceEntry& entry : rv::read_ice_servers(*reply).entries) {
    if (entry.urls.empty()) std::abort();
    for (const std::string& url : entry.urls) {
      if (url.empty()) std::abort();
    }
  }
  auto directory = rv::read_directory(*reply);
  if (directory && directory->identity_key.empty()) std::abort();
  if (directory && directory->dh &&
      (directory->dh->key.empty() || directory->dh->signature.empty())) {
    std::abort();
  }
  return 0;
}
