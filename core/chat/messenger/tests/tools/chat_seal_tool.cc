// Seals and checks chat items with the messenger's own code, for the
// fixture generator's cross-check:
//   chat_seal_tool record IDENTITY_HEX
//       prints the lookup record of the identity: its key and both cards
//   chat_seal_tool seal IDENTITY_HEX RECORD_JSON TEXT...
//       seals the texts as one batch to the record's owner; prints the own
//       URI, then one sealed item per line
//   chat_seal_tool verify IDENTITY_HEX SEALED
//       opens the item with the identity and checks it; prints the sender's
//       URI and then the body, or exits 1 when it is refused
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/chat/auth.h"
#include "core/chat/messenger/receive.h"
#include "core/chat/messenger/send.h"
#include "core/rendezvous/replies.h"
#include "engine_binding/identity.h"

namespace {

using namespace ostrelid;
using qn::identity::Identity;

std::optional<Identity> identity_of(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto id = Identity::from_bytes(bytes);
  if (!id) return std::nullopt;
  return std::move(*id);
}

int usage() {
  std::cerr << "usage: chat_seal_tool record ID | seal ID RECORD TEXT... | verify ID SEALED\n";
  return 2;
}

int record(const Identity& id) {
  const auto dh = chat::auth::card_of(id);
  const auto pq = chat::auth::pq_card_of(id);
  nlohmann::json out = {{"identity_key", id.public_key()},
                        {"dh_key", dh.key},
                        {"dh_signature", dh.signature},
                        {"pq_key", pq.key},
                        {"pq_signature", pq.signature}};
  std::cout << out.dump() << "\n";
  return 0;
}

int seal(const Identity& id, const std::string& record_file, std::vector<std::string> texts) {
  std::ifstream in(record_file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  auto directory = rendezvous::read_directory(doc);
  if (!directory) {
    std::cerr << "unreadable record\n";
    return 1;
  }
  auto peer = qn::identity::Fingerprint::of_public_key(directory->identity_key);
  if (!peer) return 1;
  auto sealed = chat::send::seal_batch(id, peer->uri(), *directory, texts);
  if (!sealed) {
    std::cerr << "seal failed: " << chat::send::text(sealed.error()) << "\n";
    return 1;
  }
  std::cout << sealed->own_uri << "\n";
  for (const auto& item : sealed->items) std::cout << item << "\n";
  return 0;
}

int verify(const Identity& id, const std::string& sealed) {
  auto opened = id.open_sealed(sealed);
  if (!opened) return 1;
  auto message = signal::SignalMessage::decode(*opened);
  if (!message) return 1;
  auto seen = chat::receive::verified(id, *message);
  if (!seen) return 1;
  std::cout << seen->from << "\n" << seen->body;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  auto id = identity_of(argv[2]);
  if (!id) {
    std::cerr << "unusable identity\n";
    return 1;
  }
  if (command == "record" && argc == 3) return record(*id);
  if (command == "seal" && argc >= 5) {
    return seal(*id, argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  if (command == "verify" && argc == 4) return verify(*id, argv[3]);
  return usage();
}
