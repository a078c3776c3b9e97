// The reader of found DNS-SD records on arbitrary properties. The first byte
// says which of the four keys are present; the rest is their values, split
// at NUL bytes. A peer that passes must come back the same from our own
// announcement of it, its code must be the "fp" value in upper case, and it
// is never ourselves nor without a data port.
#include <array>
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
  for (int i = 0; i < 4; ++i) {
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
