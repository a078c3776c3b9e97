/*
 * Looks up the shell's texts by key in language tables parsed on demand, and keeps the chosen
 * language in memory and on disk. start picks the language, set changes it, and t reads it through
 * language() before looking in a table. One mutex guards the language. Each table has its own
 * once_flag and is not changed after parsing, so lookups read it without a lock.
 */
#include "desktop/words.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/files/atomic.h"
#include "desktop/string_tables.h"

namespace ostrelid::words {

namespace {

std::mutex language_mutex;
std::optional<std::string> current_language;

// Each table is parsed when first asked for: the shell reads one language
// and English; all 11 held as maps took 975 KiB, English alone 89 KiB.
Table parse(std::string_view text) {
  Table table;
  try {
    const auto json = nlohmann::json::parse(text);
    // get throws on a value that is not a string, so a single number or nested object empties the
    // whole table and lookups fall through to English or the key.
    for (const auto& [key, value] : json.items()) table.emplace(key, value.get<std::string>());
  } catch (const nlohmann::json::exception&) {
    table.clear();
  }
  return table;
}

constexpr std::size_t kTables = std::size(kCodes);
// Flags and tables share the index of the document in string_tables(), so asking for one language
// never parses another.
std::once_flag parsed_once[kTables];
Table parsed[kTables];

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// The result is built apart and the search resumes after the replaced part, so a replacement that
// contains the pattern cannot loop: "%s, %s" with "a" becomes "a, a".
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto found = text.find(from, at);
    if (found == std::string::npos) {
      out.append(text, at);
      break;
    }
    out.append(text, at, found - at).append(to);
    at = found + from.size();
  }
  text = std::move(out);
}

}  // namespace

bool known(std::string_view code) {
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

const Table* table(std::string_view code) {
  const auto documents = string_tables();
  for (std::size_t i = 0; i < kTables && i < documents.size(); ++i) {
    if (documents[i].code != code) continue;
    std::call_once(parsed_once[i], [&] { parsed[i] = parse(documents[i].text); });
    return &parsed[i];
  }
  return nullptr;
}

void start(const std::string& data_dir, const std::optional<std::string>& settings_language) {
  std::optional<std::string> candidate = settings_language;
  if (!candidate) {
    // The file counts only when the settings name no language; an unknown settings language gives
    // "en" without a look here.
    if (std::ifstream file(data_dir + "/window-language", std::ios::binary); file) {
      std::ostringstream text;
      text << file.rdbuf();
      candidate = trimmed(text.str());
    }
  }
  std::lock_guard lock(language_mutex);
  current_language = candidate && known(*candidate) ? *candidate : std::string("en");
}

bool set(const std::string& data_dir, std::string_view code) {
  if (!known(code)) return false;
  (void)files::write_atomically(data_dir + "/window-language", code);
  // Reached whatever the write returned: a failed write still changes the language for this run.
  std::lock_guard lock(language_mutex);
  current_language = std::string(code);
  return true;
}

std::string language() {
  std::lock_guard lock(language_mutex);
  return current_language.value_or("en");
}

std::string t(std::string_view key, const std::optional<std::string>& argument) {
  const std::string code = language();
  auto lookup = [key](const Table* in) -> const std::string* {
    if (in == nullptr) return nullptr;
    const auto found = in->find(key);
    return found == in->end() ? nullptr : &found->second;
  };
  const std::string* found = lookup(table(code));
  if (found == nullptr) found = lookup(table("en"));
  std::string text = found ? *found : std::string(key);
  if (argument) {
    replace_all(text, "%1$s", *argument);
    replace_all(text, "%s", *argument);
  }
  return text;
}

}  // namespace ostrelid::words
