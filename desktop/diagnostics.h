// The diagnostics report: version, system, the settings that change how
// calls go, the devices, the last ten calls and the last crash, with every
// address and identity code taken out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/call_record.h"
#include "core/settings/settings.h"

namespace ostrelid::diagnostics {

struct Facts {
  std::string app;
  std::string os;
  std::vector<std::string> calls;  // call-log lines, newest first
  std::optional<std::string> last_crash;
  std::vector<std::pair<std::string, std::optional<std::string>>> devices;
  std::string proxy;  // "none" or "set"
  bool start_at_login = false;
  bool always_relay = false;
};

// The operating system and the build's processor, fixed at build time.
std::string os_text();

// call_line answers "<seconds> <DIRECTION> <duration> s".
std::string call_line(const chat::store::CallRecord& record);

// facts_of gathers the facts from the settings, the call records (newest
// first) and the last crash line.
Facts facts_of(const settings::Settings& settings,
               const std::vector<chat::store::CallRecord>& calls,
               std::optional<std::string> last_crash);

// report lays the facts out and redacts the text.
std::string report(const Facts& facts);

// redact redacts every word of every line; the spacing survives.
std::string redact(std::string_view text);

// redact_word replaces identity codes and fingerprints by "[address]",
// network and hardware addresses by "[ip]", and the user name and password
// of a URL by "[credentials]".
std::string redact_word(std::string_view word);

}  // namespace ostrelid::diagnostics
