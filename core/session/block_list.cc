#include "core/session/block_list.h"

#include <utility>

#include "core/files/atomic.h"
#include "core/files/read.h"
#include "engine_binding/text.h"

namespace ostrelid::session {
namespace {

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the sequence at s[i] and its length; 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return n;
}

std::string_view trim(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    const std::size_t n = decode_at(s, 0, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (decode_at(s, start, cp) != s.size() - start || !is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// ASCII lower-casing gives the same keys as full Unicode lower-casing: no
// other character lower-cases to a digit or to a-f, so a line holding one
// is never a key either way.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_key(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace block_list {

Keys decode(std::string_view text) {
  Keys keys;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string key = lower(trim(line));  // a CR before the LF is white space
    if (is_key(key)) keys.insert(std::move(key));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return keys;
}

std::string encode(const Keys& keys) {
  std::string out(kHeader);
  out += '\n';
  for (const std::string& key : keys) {
    if (!is_key(key)) continue;
    out += key;
    out += '\n';
  }
  return out;
}

}  // namespace block_list

BlockList BlockList::open(std::string path) {
  const std::optional<std::string> text = files::read_whole(path);
  if (!text || qn::text::utf8_lossy(*text) != *text) return BlockList(std::move(path), {});
  return BlockList(std::move(path), block_list::decode(*text));
}

bool BlockList::contains(std::string_view key) const { return keys_.count(lower(key)) > 0; }

bool BlockList::block(std::string_view key) {
  std::string k = lower(key);
  if (!is_key(k) || keys_.count(k) > 0) return false;
  block_list::Keys next = keys_;
  next.insert(std::move(k));
  return save(std::move(next));
}

bool BlockList::unblock(std::string_view key) {
  const std::string k = lower(key);
  if (keys_.count(k) == 0) return false;
  block_list::Keys next = keys_;
  next.erase(k);
  return save(std::move(next));
}

bool BlockList::save(block_list::Keys keys) {
  if (files::write_atomically(path_, block_list::encode(keys))) return false;
  keys_ = std::move(keys);
  return true;
}

}  // namespace ostrelid::session
