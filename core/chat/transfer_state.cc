/*
 * Writes the state of an incoming transfer as JSON text and reads it back strictly. state_text
 * builds the object by hand, which fixes the key order. read_state parses without exceptions,
 * watches for repeated keys, fills a fresh Part through fields_of and the small typed checks, and
 * lets consistent compare the counts before it returns the Part. A failed check anywhere discards
 * the whole Part, so the helpers may leave their output half filled. missing_runs works on the
 * Part in memory and turns its gaps into ranges.
 */
#include "core/chat/transfer_state.h"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace ostrelid::chat::transfer_in {
namespace {

using nlohmann::json;

// Absent and empty stay distinct: nothing becomes null, an empty vector becomes [], and the bytes
// 1 and 255 become [1,255].
void put_bytes(std::string& out, const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*bytes)[i]);
  }
  out += ']';
}

template <typename T>
std::string number_or_null(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The reader's checks, each giving false for a value it cannot take.
bool unsigned_of(const json& v, std::uint64_t max, std::uint64_t& out) {
  // The parser stores a whole number without a minus sign as unsigned, so -1 and 1.0 are both
  // refused here.
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return out <= max;
}
bool u32_of(const json& v, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (!unsigned_of(v, std::numeric_limits<std::uint32_t>::max(), n)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}
bool bool_of(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool bytes_of(const json& v, std::optional<std::vector<std::uint8_t>>& out) {
  // Null is accepted and leaves out as it was, which is empty in a fresh Part.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::uint8_t> bytes;
  for (const json& b : v) {
    std::uint64_t n = 0;
    if (!unsigned_of(b, 255, n)) return false;
    bytes.push_back(static_cast<std::uint8_t>(n));
  }
  out = std::move(bytes);
  return true;
}

bool asked_of(const json& v, std::optional<Asked>& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  Asked a;
  // All three keys must be there before they are read: operator[] on a const json object requires
  // an existing key.
  for (const char* key : {"through", "received_at_ask", "unanswered"}) {
    if (!v.contains(key)) return false;
  }
  if (!u32_of(v["through"], a.through) || !u32_of(v["received_at_ask"], a.received_at_ask) ||
      !u32_of(v["unanswered"], a.unanswered)) {
    return false;
  }
  out = a;
  return true;
}

bool kind_of(const json& v, std::optional<TransferKind>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "Image") {
    out = TransferKind::kImage;
  } else if (s == "File") {
    out = TransferKind::kFile;
  } else {
    return false;
  }
  return true;
}

bool have_of(const json& v, std::vector<bool>& out) {
  if (!v.is_array()) return false;
  for (const json& b : v) {
    if (!b.is_boolean()) return false;
    out.push_back(b.get<bool>());
  }
  return true;
}

// The keys in this first list are required. The others (kind, size, digest, key, name, asked,
// paused) may be missing and then keep the defaults of Part.
bool fields_of(const json& j, Part& p) {
  for (const char* key : {"total", "resumable", "encrypted", "have", "count", "touched_ms",
                          "restarts"}) {
    if (!j.contains(key)) return false;
  }
  std::uint64_t size = 0;
  // Negative times are accepted. An unsigned value above the signed 64-bit maximum is refused,
  // since the conversion below would turn it into a different number.
  const json& touched = j["touched_ms"];
  if (!u32_of(j["total"], p.total) || !bool_of(j["resumable"], p.resumable) ||
      !bool_of(j["encrypted"], p.encrypted) || !have_of(j["have"], p.have) ||
      !u32_of(j["count"], p.count) || !u32_of(j["restarts"], p.restarts) ||
      !touched.is_number_integer() ||
      (touched.is_number_unsigned() &&
       touched.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()})) {
    return false;
  }
  p.touched_ms = touched.get<std::int64_t>();
  if (j.contains("kind") && !kind_of(j["kind"], p.kind)) return false;
  if (j.contains("size") && !j["size"].is_null()) {
    if (!unsigned_of(j["size"], std::numeric_limits<std::uint64_t>::max(), size)) return false;
    p.size = size;
  }
  if (j.contains("digest") && !bytes_of(j["digest"], p.digest)) return false;
  if (j.contains("key") && !bytes_of(j["key"], p.key)) return false;
  if (j.contains("name") && !j["name"].is_null()) {
    if (!j["name"].is_string()) return false;
    p.name = j["name"].get<std::string>();
  }
  if (j.contains("asked") && !asked_of(j["asked"], p.asked)) return false;
  if (j.contains("paused") && !bool_of(j["paused"], p.paused)) return false;
  return true;
}

// consistent: the piece counts agree with each other and with the limits.
bool consistent(const Part& p) {
  // A transfer of unknown kind is held to the file limit, as an empty kind does not equal kImage.
  const std::uint32_t limit = p.kind == TransferKind::kImage ? kMaxPhotoPieces : kMaxFilePieces;
  const auto trues = static_cast<std::uint32_t>(std::count(p.have.begin(), p.have.end(), true));
  // have may still be shorter than total here: total 5, have [true,false,true] and count 2 pass,
  // while count 3 does not.
  return p.total <= limit && p.have.size() <= p.total && p.count == trues;
}

}  // namespace

// The text has no spaces or line breaks, and every key is written, with null for an absent value.
std::string state_text(const Part& p) {
  std::string out = "{\"kind\":";
  out += !p.kind ? "null" : *p.kind == TransferKind::kImage ? "\"Image\"" : "\"File\"";
  out += ",\"total\":" + std::to_string(p.total);
  out += ",\"size\":" + number_or_null(p.size);
  out += ",\"digest\":";
  put_bytes(out, p.digest);
  out += ",\"key\":";
  put_bytes(out, p.key);
  out += ",\"name\":";
  // dump escapes quotes and control characters. Its replace mode puts U+FFFD for invalid UTF-8,
  // where the default mode would throw, so such a name reads back changed.
  out += p.name ? json(*p.name).dump(-1, ' ', false, json::error_handler_t::replace) : "null";
  out += std::string(",\"resumable\":") + flag(p.resumable);
  out += std::string(",\"encrypted\":") + flag(p.encrypted);
  out += ",\"have\":[";
  for (std::size_t i = 0; i < p.have.size(); ++i) {
    if (i > 0) out += ',';
    out += flag(p.have[i]);
  }
  out += "],\"count\":" + std::to_string(p.count);
  out += ",\"touched_ms\":" + std::to_string(p.touched_ms);
  out += ",\"restarts\":" + std::to_string(p.restarts);
  out += ",\"asked\":";
  if (p.asked) {
    out += "{\"through\":" + std::to_string(p.asked->through) +
           ",\"received_at_ask\":" + std::to_string(p.asked->received_at_ask) +
           ",\"unanswered\":" + std::to_string(p.asked->unanswered) + "}";
  } else {
    out += "null";
  }
  out += std::string(",\"paused\":") + flag(p.paused) + "}";
  return out;
}

std::optional<Part> read_state(std::string_view text) {
  // The parser keeps the last of two equal keys; the file is unreadable then.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  // Each open object has its own set of keys on the stack, so a key inside asked does not clash
  // with the same key outside it. Returning true keeps every value in the parsed result.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == json::parse_event_t::key && !open.empty()) {
      if (!open.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  // With exceptions off, a syntax error or text after the object gives a discarded value, which
  // the next line turns into nothing.
  const json j = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  Part p;
  if (!fields_of(j, p) || !consistent(p)) return std::nullopt;
  // Pads a short list with missing pieces, so that have holds exactly total entries from here on.
  p.have.resize(p.total, false);
  return p;
}

// With total 6 and only pieces 0 and 3 present, the runs are 1 to 2 and 4 to 5. Indexes past the
// end of have count as missing.
std::vector<ranges::Range> missing_runs(const Part& part, std::size_t max) {
  std::vector<ranges::Range> runs;
  for (std::uint32_t i = 0; i < part.total; ++i) {
    if (i < part.have.size() && part.have[i]) continue;
    if (!runs.empty() && runs.back().end + 1 == i) {
      runs.back().end = i;
    } else {
      // The limit is tested only when a new run would start, so the last run kept still reaches
      // its full length.
      if (runs.size() == max) break;
      runs.push_back({i, i});
    }
  }
  return runs;
}

}  // namespace ostrelid::chat::transfer_in
