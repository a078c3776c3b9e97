// The lenient settings-file reader and the strict record reader on arbitrary
// bytes: they must never crash, and what they read must write and read back
// the same (the file form without the proxy password).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelid::settings;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto strict = from_json(bytes);
  const auto lenient = parse(bytes);
  // Whatever reads strictly reads the same leniently.
  if (strict && (!lenient || !(*strict == *lenient))) std::abort();
  if (!lenient) return 0;

  const auto compact = to_json(*lenient);
  if (!compact || from_json(*compact) != lenient) std::abort();
  const auto file = to_file_text(*lenient);
  if (!file) std::abort();
  Settings without_password = *lenient;
  without_password.proxy.password.clear();
  if (parse(*file) != without_password) std::abort();
  return 0;
}
