// The shell's own texts (tray, notifications, report mail subject) from the
// same 11 string tables as the interface, and the shell language kept in
// the file "window-language".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelid::words {

using Table = std::map<std::string, std::string, std::less<>>;

// The language codes, in table order.
inline constexpr std::string_view kCodes[] = {"en", "ar", "bn", "es", "fr", "hi",
                                              "hy", "pt", "ru", "ur", "zh"};

bool known(std::string_view code);

// table answers the parsed table of one language, or null for a code that
// has none. A document that does not parse is an empty table.
const Table* table(std::string_view code);

// start picks the shell language: the settings language when present, else
// the trimmed content of "window-language"; anything unknown gives "en".
void start(const std::string& data_dir, const std::optional<std::string>& settings_language);

// set stores a known code (file and memory) and answers true; any other code
// changes nothing and answers false.
bool set(const std::string& data_dir, std::string_view code);

// language answers the current shell language.
std::string language();

// t answers the text of key in the shell language, else English, else the
// key; with an argument, "%1$s" and then "%s" are replaced by it.
std::string t(std::string_view key, const std::optional<std::string>& argument = std::nullopt);

}  // namespace ostrelid::words
