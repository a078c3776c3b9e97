/*
 * Builds the texts that get signed from a label, a URI and an hour count. Both public builders go
 * through signed_text and differ in label and separator; signer and verifier must agree on every
 * byte.
 */
#include "core/rendezvous/signed_texts.h"

#include "engine/base/ascii.h"

namespace ostrelid::rendezvous {
namespace {

std::string signed_text(std::string_view label, std::string_view uri, std::string_view separator,
                        std::uint64_t hours) {
  std::string out(label);
  out += qn::ascii_lower(uri);
  out += separator;
  out += std::to_string(hours);
  return out;
}

}  // namespace

std::uint64_t hours_since_epoch(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // Integer division drops the started hour: 7199 seconds give 1, 7200 give 2.
  return seconds.count() <= 0 ? 0 : static_cast<std::uint64_t>(seconds.count()) / 3600;
}

std::string register_text(const SignedLabels& labels, std::string_view uri, std::uint64_t hours) {
  return signed_text(labels.register_label, uri, "::", hours);
}

std::string mailbox_text(const SignedLabels& labels, std::string_view uri, std::uint64_t hours) {
  return signed_text(labels.mailbox_label, uri, ":", hours);
}

}  // namespace ostrelid::rendezvous
