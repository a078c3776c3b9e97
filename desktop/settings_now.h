// The settings as the shell reads them until the settings state is
// registered: the file's record, or the defaults.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "core/settings/settings.h"

namespace ostrelid::settings_now {

inline settings::Settings read(const std::string& data_dir) {
  std::ifstream in(data_dir + "/settings.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return settings::parse(text).value_or(settings::Settings::defaults());
}

}  // namespace ostrelid::settings_now
