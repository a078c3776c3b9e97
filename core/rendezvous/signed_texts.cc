#include "core/rendezvous/signed_texts.h"

namespace ostrelid::rendezvous {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string signed_text(std::string_view label, std::string_view uri, std::string_view separator,
                        std::uint64_t hours) {
  std::string out(label);
  out += lower_ascii(uri);
  out += separator;
  out += std::to_string(hours);
  return out;
}

}  // namespace

std::uint64_t hours_since_epoch(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return seconds.count() <= 0 ? 0 : static_cast<std::uint64_t>(seconds.count()) / 3600;
}

std::string register_text(const SignedLabels& labels, std::string_view uri, std::uint64_t hours) {
  return signed_text(labels.register_label, uri, "::", hours);
}

std::string mailbox_text(const SignedLabels& labels, std::string_view uri, std::uint64_t hours) {
  return signed_text(labels.mailbox_label, uri, ":", hours);
}

}  // namespace ostrelid::rendezvous
