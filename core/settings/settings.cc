#include "core/settings/settings.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine_binding/contacts.h"

namespace ostrelid::settings {
namespace {

using Json = nlohmann::json;             // reading: the later of two equal keys wins
using Ordered = nlohmann::ordered_json;  // writing: keys in declared order

// The words of each enumeration, in declared order; words(E{}) picks them.
constexpr std::array<std::string_view, 2> words(CallQuality) { return {"auto_hd", "data_saver"}; }
constexpr std::array<std::string_view, 3> words(Skin) { return {"ostrelid", "sky", "leaf"}; }
constexpr std::array<std::string_view, 3> words(Night) { return {"system", "day", "night"}; }
constexpr std::array<std::string_view, 3> words(ProxyKind) { return {"none", "socks5", "http"}; }

// The keys of each record in declared order, with the member each names;
// writing and reading both walk these lists.
template <typename P, typename F>
void each_field(P& p, F&& f) {
  f("kind", p.kind);
  f("host", p.host);
  f("port", p.port);
  f("username", p.username);
  f("password", p.password);
}

template <typename S, typename F>
void each_setting(S& s, F&& f) {
  f("callQuality", s.call_quality);
  f("skin", s.skin);
  f("night", s.night);
  f("endTone", s.end_tone);
  f("ringtone", s.ringtone);
  f("ringtoneFile", s.ringtone_file);
  f("ringVolume", s.ring_volume_percent);
  f("ringLouder", s.ring_louder);
  f("ringback", s.ringback);
  f("ringOutput", s.ring_output);
  f("microphone", s.microphone);
  f("speaker", s.speaker);
  f("camera", s.camera);
  f("messagePreview", s.message_preview);
  f("unreadBadge", s.unread_badge);
  f("visibleOnWifi", s.visible_on_wifi);
  f("showCarrier", s.show_carrier);
  f("readReceipts", s.read_receipts);
  f("silenceUnknown", s.silence_unknown);
  f("alwaysRelay", s.always_relay);
  f("screenSecurity", s.screen_security);
  f("appLock", s.app_lock);
  f("appLockTimeout", s.app_lock_timeout);
  f("proxy", s.proxy);
  f("language", s.language);
  f("startAtLogin", s.start_at_login);
}

// --- writing ---

template <typename E>
Ordered to_value(E e) requires std::is_enum_v<E> {
  return std::string(words(e)[static_cast<std::size_t>(e)]);
}
Ordered to_value(bool b) { return b; }
Ordered to_value(std::uint8_t n) { return n; }
Ordered to_value(std::uint16_t n) { return n; }
Ordered to_value(const std::string& s) { return s; }
Ordered to_value(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }
Ordered to_value(const Proxy& p) {
  Ordered o = Ordered::object();
  each_field(p, [&](const char* key, const auto& v) { o[key] = to_value(v); });
  return o;
}

Ordered to_object(const Settings& s) {
  Ordered o = Ordered::object();
  each_setting(s, [&](const char* key, const auto& v) { o[key] = to_value(v); });
  return o;
}

// dump refuses texts that are not UTF-8 (strict handler) with an exception.
std::optional<std::string> dump(const Ordered& o, int indent) {
  try {
    return o.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// --- reading ---

template <typename E>
bool read_value(const Json& v, E& out) requires std::is_enum_v<E> {
  if (!v.is_string()) return false;
  const auto& word = v.get_ref<const std::string&>();
  constexpr auto list = words(E{});
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == word) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

bool read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Only numbers written without sign, fraction or exponent: a leading minus
// (even "-0") gives a signed number, a fraction or exponent a float.
template <typename U>
bool read_value(const Json& v, U& out) requires std::is_unsigned_v<U> {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}

bool read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_value(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_value(const Json& v, Proxy& out);

// Reads the keys that lists names out of the object o into record r; a
// missing key keeps r's value, a value that does not fit refuses all.
template <typename R, typename List>
bool read_object(const Json& o, R& r, List&& list) {
  if (!o.is_object()) return false;
  bool ok = true;
  list(r, [&](const char* key, auto& member) {
    if (!ok) return;
    const auto it = o.find(key);
    if (it != o.end()) ok = read_value(*it, member);
  });
  return ok;
}

bool read_value(const Json& v, Proxy& out) {
  Proxy p;
  if (!read_object(v, p, [](Proxy& r, auto&& f) { each_field(r, f); })) return false;
  out = std::move(p);
  return true;
}

std::optional<Settings> read_settings(const Json& o) {
  Settings s;
  if (!read_object(o, s, [](Settings& r, auto&& f) { each_setting(r, f); })) return std::nullopt;
  return s;
}

// Arrays and objects nested 128 deep or deeper are refused before parsing.
// Counting brackets outside strings is exact for well-formed JSON, and
// anything else fails to parse anyway.
bool too_deep(std::string_view text) {
  constexpr int kLimit = 128;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kLimit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// One JSON value with nothing but space, tab, LF and CR around it; a byte
// order mark is not white space. Nothing when the text is not that.
std::optional<Json> parse_value(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || too_deep(text)) return std::nullopt;
  try {
    Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<rendezvous::ProxySettings> Proxy::settings() const {
  if (kind == ProxyKind::kNone) return std::nullopt;
  std::string trimmed = qn::contacts::trim_white_space(host);
  if (trimmed.empty() || port == 0) return std::nullopt;
  return rendezvous::ProxySettings{std::move(trimmed), port, username, password,
                                   kind == ProxyKind::kSocks5};
}

std::optional<std::string> to_json(const Settings& settings) {
  return dump(to_object(settings), -1);
}

std::optional<std::string> to_file_text(const Settings& settings) {
  Settings kept = settings;
  kept.proxy.password.clear();  // the password lives in the keyring
  return dump(to_object(kept), 2);
}

std::optional<Settings> from_json(std::string_view text) {
  const auto value = parse_value(text);
  if (!value) return std::nullopt;
  return read_settings(*value);
}

std::optional<Settings> parse(std::string_view bytes) {
  const auto file = parse_value(bytes);
  if (!file || !file->is_object()) return std::nullopt;
  // Each key of the file is tried alone against the record built so far;
  // the keys come in ascending byte order.
  Json merged = Json::parse(to_object(Settings{}).dump());
  for (const auto& [key, value] : file->items()) {
    const auto slot = merged.find(key);
    if (slot == merged.end()) continue;
    Json candidate = merged;
    candidate[key] = value;
    if (read_settings(candidate)) *slot = value;
  }
  return read_settings(merged);
}

}  // namespace ostrelid::settings
