#include "desktop/diagnostics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ostrelid::diagnostics {

namespace {

constexpr std::size_t kShownCalls = 10;
constexpr std::size_t kCodeLength = 16;

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Crockford's base-32 alphabet in either case: no I, L, O or U.
bool crockford(char c) {
  const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digit(u) || (u >= 'A' && u <= 'Z' && u != 'I' && u != 'L' && u != 'O' && u != 'U');
}

bool starts_at(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

// Each matcher answers the length matched at i, or 0. The word is scanned
// from the left and the first match wins, so a matcher may start in the
// middle of a word: an address glued to a scheme, a name or a dot is found
// all the same.

// An identity code or fingerprint: "qn://" optionally, then groups of the
// alphabet joined by single hyphens, at least 16 symbols in all. A group cut
// short by another letter ("...-sink") is not part of it; a run that starts
// inside a word counts only when its first group alone is long enough.
std::size_t code_at(std::string_view w, std::size_t i) {
  if (!crockford(w[i]) || (i > 0 && crockford(w[i - 1]))) return 0;
  const bool inside = i > 0 && alnum(w[i - 1]);
  std::size_t j = starts_at(w, i, "qn://") ? i + 5 : i;
  std::size_t symbols = 0;
  std::size_t end = 0;
  for (bool first = true;; first = false) {
    std::size_t k = j;
    while (k < w.size() && crockford(w[k])) ++k;
    const std::size_t group = k - j;
    const bool cut = k < w.size() && alnum(w[k]);
    if (group == 0 || (cut && !first)) break;
    if (first && inside && group < kCodeLength) return 0;
    symbols += group;
    end = k;
    if (cut || k + 1 >= w.size() || w[k] != '-' || !crockford(w[k + 1])) break;
    j = k + 1;
  }
  return symbols >= kCodeLength ? end - i : 0;
}

// A hardware address: six or more pairs of hex digits joined by one of
// : - _ (the last is how sound servers name a headset).
std::size_t hardware_at(std::string_view w, std::size_t i) {
  if (i + 17 > w.size()) return 0;
  const char sep = w[i + 2];
  if (sep != ':' && sep != '-' && sep != '_') return 0;
  std::size_t pairs = 0;
  for (std::size_t at = i; at + 1 < w.size() && hex(w[at]) && hex(w[at + 1]); at += 3) {
    ++pairs;
    if (at + 2 >= w.size() || w[at + 2] != sep) break;
  }
  return pairs >= 6 ? pairs * 3 - 1 : 0;
}

// An IPv6 address (mapped IPv4 and a zone included); "::1" stays. It may
// follow a scheme's colon ("udp:2001:db8::1"), but never starts with a
// lone one.
std::size_t ipv6_at(std::string_view w, std::size_t i) {
  if (i > 0 && hex(w[i - 1])) return 0;
  if (w[i] == ':' && !starts_at(w, i, "::")) return 0;
  std::size_t end = i;
  while (end < w.size() && (hex(w[end]) || w[end] == ':' || w[end] == '.')) ++end;
  const std::string_view run = w.substr(i, end - i);
  const auto colons = static_cast<std::size_t>(std::count(run.begin(), run.end(), ':'));
  if (colons < 2 || run == "::1") return 0;
  const bool plain = run.find('.') == std::string_view::npos;
  in6_addr parsed{};
  const bool valid = run.size() < INET6_ADDRSTRLEN &&
                     inet_pton(AF_INET6, std::string(run).c_str(), &parsed) == 1;
  if (!valid && !(plain && colons >= 3)) return 0;
  if (end < w.size() && w[end] == '%') {  // a zone: "fe80::1%eth0"
    std::size_t zone = end + 1;
    while (zone < w.size() && (alnum(w[zone]) || w[zone] == '_' || w[zone] == '-')) ++zone;
    if (zone > end + 1) end = zone;
  }
  return end - i;
}

// A dotted quad, each part of 1 to 3 digits, with the port that follows. It
// may follow a letter, a colon or a dot, but not a digit or a dotted number
// ("1.2.3.4.5" is no address).
std::size_t ipv4_at(std::string_view w, std::size_t i) {
  if (!digit(w[i]) || (i > 0 && digit(w[i - 1]))) return 0;
  if (i > 1 && w[i - 1] == '.' && digit(w[i - 2])) return 0;
  std::size_t j = i;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (j >= w.size() || w[j] != '.') return 0;
      ++j;
    }
    const std::size_t start = j;
    while (j < w.size() && digit(w[j]) && j - start < 4) ++j;
    if (j == start || j - start > 3) return 0;
  }
  if (j + 1 < w.size() && w[j] == '.' && digit(w[j + 1])) return 0;
  if (j < w.size() && w[j] == ':') {
    ++j;
    while (j < w.size() && digit(w[j])) ++j;
  }
  return j - i;
}

bool delimiter(char c) {
  return std::string_view(" /=,;?&\"'()[]<>").find(c) != std::string_view::npos;
}

// The user name and password of a URL: after "://", up to an "@" that
// comes before any "/".
std::string without_url_credentials(std::string_view w) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t scheme; (scheme = w.find("://", i)) != std::string_view::npos;) {
    const std::size_t from = scheme + 3;
    const std::size_t stop = w.find_first_of("/ ", from);
    const std::size_t at = w.substr(from, stop == std::string_view::npos ? w.npos : stop - from)
                               .rfind('@');
    out.append(w.substr(i, from - i));
    i = from;
    if (at != std::string_view::npos && at > 0) {
      out += "[credentials]";
      i = from + at;
    }
  }
  out.append(w.substr(i));
  return out;
}

// Then "name:secret@host" without a scheme's "//" ("proxy=user:pw@host"):
// within a stretch between delimiters, everything up to its last "@" when
// that holds a colon.
std::string without_credentials(std::string_view word) {
  const std::string w = without_url_credentials(word);
  std::string out;
  for (std::size_t i = 0; i < w.size();) {
    if (delimiter(w[i])) {
      out += w[i++];
      continue;
    }
    std::size_t end = i;
    while (end < w.size() && !delimiter(w[end])) ++end;
    const std::string_view stretch = std::string_view(w).substr(i, end - i);
    const std::size_t at = stretch.rfind('@');
    if (at != std::string_view::npos && stretch.substr(0, at).find(':') != std::string_view::npos) {
      out += "[credentials]";
      out.append(stretch.substr(at));
    } else {
      out.append(stretch);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string os_text() {
#if defined(__x86_64__)
  constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
  constexpr const char* kArch = "x86";
#elif defined(__riscv)
  constexpr const char* kArch = "riscv64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return std::string("linux ") + kArch;
}

std::string call_line(const chat::store::CallRecord& record) {
  const std::int64_t seconds = record.at_us / 1000 / 1000;  // truncated toward zero
  return std::to_string(seconds) + " " + std::string(chat::store::word(record.direction)) + " " +
         std::to_string(record.duration) + " s";
}

Facts facts_of(const settings::Settings& settings,
               const std::vector<chat::store::CallRecord>& calls,
               std::optional<std::string> last_crash) {
  Facts facts;
  facts.os = os_text();
  for (const auto& record : calls) facts.calls.push_back(call_line(record));
  facts.last_crash = std::move(last_crash);
  facts.devices = {{"microphone", settings.microphone},
                   {"speaker", settings.speaker},
                   {"camera", settings.camera}};
  facts.proxy = settings.proxy.settings() ? "set" : "none";
  facts.start_at_login = settings.start_at_login;
  facts.always_relay = settings.always_relay;
  return facts;
}

std::string report(const Facts& facts) {
  std::string out = "Ostrelid diagnostics\n" + std::string(18, '-') + "\n";
  out += "App:      " + facts.app + "\n";
  out += "OS:       " + facts.os + "\n\n";
  out += "Settings that change how calls go:\n";
  out += std::string("  start at login: ") +
         (facts.start_at_login ? "on (calls arrive with no window)" : "OFF") + "\n";
  out += std::string("  always relay: ") + (facts.always_relay ? "on" : "off") + "\n";
  out += "  proxy: " + facts.proxy + "\n";
  for (const auto& [label, name] : facts.devices)
    out += "  " + label + ": " + name.value_or("default") + "\n";
  out += "\n";
  if (!facts.calls.empty()) {
    out += "Recent calls:\n";
    for (std::size_t i = 0; i < facts.calls.size() && i < kShownCalls; ++i)
      out += "  " + facts.calls[i] + "\n";
    out += "\n";
  }
  out += facts.last_crash ? "Last crash: " + *facts.last_crash + "\n"
                          : std::string("Last crash: none recorded\n");
  return redact(out);
}

std::string redact_word(std::string_view word) {
  const std::string w = without_credentials(word);
  std::string out;
  for (std::size_t i = 0; i < w.size();) {
    std::size_t n = code_at(w, i);
    const char* mark = n ? "[address]" : "[ip]";
    if (n == 0 && !(n = hardware_at(w, i)) && !(n = ipv6_at(w, i))) n = ipv4_at(w, i);
    if (n == 0) {
      out += w[i++];
      continue;
    }
    out += mark;
    i += n;
  }
  return out;
}

std::string redact(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::size_t w = 0;;) {
      const std::size_t space = line.find(' ', w);
      out += redact_word(line.substr(w, space == std::string_view::npos ? line.npos : space - w));
      if (space == std::string_view::npos) break;
      out += ' ';
      w = space + 1;
    }
    if (ended) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace ostrelid::diagnostics
