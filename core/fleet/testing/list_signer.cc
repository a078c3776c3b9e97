/*
 * Builds signed server lists around one RSA key pair made in the constructor. The usual path is
 * manifest() for the JSON text, then envelope(), which encodes those bytes and has signature()
 * hash and sign the same bytes as they were before base64. Each instance has its own key, so an
 * envelope from a second ListSigner serves as one signed by a stranger.
 */
#include "core/fleet/testing/list_signer.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/crypto/base64.h"
#include "engine/crypto/der.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::fleet::testing {
namespace {

std::string base64(std::string_view bytes) {
  return qn::crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
}

}  // namespace

ListSigner::ListSigner() {
  if (!qn::crypto::rsa_generate(2048, private_key_)) std::abort();
  key_ = qn::crypto::rsa_public_key_to_spki_base64(private_key_.public_key());
}

std::string ListSigner::signature(std::string_view manifest) const {
  std::uint8_t digest[32];
  qn::crypto::Sha256::hash(reinterpret_cast<const std::uint8_t*>(manifest.data()),
                           manifest.size(), digest);
  std::vector<std::uint8_t> sig;
  if (!qn::crypto::rsa_sign_sha256(private_key_, digest, sig)) std::abort();
  return qn::crypto::base64_encode(sig.data(), sig.size());
}

std::string ListSigner::envelope(std::string_view manifest) const {
  return nlohmann::json{{"manifest", base64(manifest)}, {"signature", signature(manifest)}}.dump();
}

std::string ListSigner::manifest(std::int64_t version, const std::vector<std::string>& urls) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // Priority is the position counted from 1, so two URLs get 1 and 2.
    list.push_back({{"url", urls[i]}, {"priority", static_cast<std::int64_t>(i + 1)}});
  }
  return nlohmann::json{{"version", version}, {"rendezvous", list}}.dump();
}

}  // namespace ostrelid::fleet::testing
