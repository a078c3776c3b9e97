// The reader of found DNS-SD records on arbitrary properties. The first byte
// says which of the four keys are present (bits 0-3); with bit 4, "fp" is
// the code of a fingerprint made of the next 32 bytes (in lower case with
// bit 5), so that accepted records are common. The rest is the values,
// split at NUL bytes. A peer that passes must come back the same from our own
// announcement of it, its code must be the "fp" value in upper case, and it
// is never ourselves nor without a data port.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/local/txt.h"

namespace {

using ostrelid::lan_txt::Found;

std::optional<Found> read_map(const std::map<std::string, std::string>& props,
                              const qn::identity::Fingerprint& own) {
  return ostrelid::lan_txt::read(
      [&](std::string_view key) -> std::optional<std::string> {
        const auto it = props.find(std::string(key));
        if (it == props.end()) return std::nullopt;
        return it->second;
      },
      own);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kKeys[] = {"v", "fp", "dp", "cp"};
  std::array<std::uint8_t, 32> own_bytes;
  own_bytes.fill(0x5A);
  const qn::identity::Fingerprint own(own_bytes);

  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::map<std::string, std::string> props;
  const bool made_code = (data[0] & 0x10) != 0 && rest.size() >= 32;
  if (made_code) {
    std::array<std::uint8_t, 32> bytes;
    std::copy_n(rest.begin(), 32, bytes.begin());
    rest.remove_prefix(32);
    std::string code = ostrelid::lan::code_of(qn::identity::Fingerprint(bytes));
    if (data[0] & 0x20) {
      for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    props["fp"] = code;
  }
  for (int i = 0; i < 4; ++i) {
    if (made_code && i == 1) continue;
    const std::size_t cut = rest.find('\0');
    const std::string_view value = rest.substr(0, cut);
    if (data[0] & (1 << i)) props[kKeys[i]] = std::string(value);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }

  const std::optional<Found> found = read_map(props, own);
  if (!found) return 0;
  if (found->data_port == 0 || found->fingerprint == own) std::abort();
  std::string upper = props.at("fp");
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string code = ostrelid::lan::code_of(found->fingerprint);
  if (code != upper) std::abort();
  const auto pairs = ostrelid::lan_txt::txt(code, found->data_port, found->call_port);
  const std::optional<Found> again =
      read_map(std::map<std::string, std::string>(pairs.begin(), pairs.end()), own);
  if (!again || !(*again == *found)) std::abort();
  return 0;
}
