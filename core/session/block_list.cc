/*
 * Keeps a set of 64-digit hex keys in memory and in a text file, one key per line after a header.
 * Opening decodes the file; each change is made on a copy of the set, which is written out and
 * replaces the one in memory only once the write succeeds. Keys are lower-cased before use, so
 * lookups ignore ASCII case.
 */
#include "core/session/block_list.h"

#include <utility>

#include "core/files/atomic.h"
#include "core/files/read.h"
#include "engine/base/ascii.h"
#include "engine_binding/contacts.h"
#include "engine_binding/text.h"

namespace ostrelid::session {
namespace {

// ASCII lower-casing gives the same keys as full Unicode lower-casing: no
// other character lower-cases to a digit or to a-f, so a line holding one
// is never a key either way.
std::string lower(std::string_view s) { return qn::ascii_lower(s); }

// Upper-case digits fail here, so decode and block lower-case first.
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
  // start may equal the size: after a final newline, the last pass sees an empty line and breaks.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string key = lower(qn::contacts::trim_white_space(line));  // CR is white space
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
  const std::optional<std::string> text = files::read_whole(path).bytes;
  // Text that lossy UTF-8 decoding would alter counts as unreadable, and the list opens empty.
  if (!text || qn::text::utf8_lossy(*text) != *text) return BlockList(std::move(path), {});
  return BlockList(std::move(path), block_list::decode(*text));
}

bool BlockList::contains(std::string_view key) const { return keys_.count(lower(key)) > 0; }

bool BlockList::block(std::string_view key) {
  std::string k = lower(key);
  // A malformed key and one already listed both give false, as a failed save does.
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
  // A true result means the write failed; keys_ then stays as it was.
  if (files::write_atomically(path_, block_list::encode(keys))) return false;
  keys_ = std::move(keys);
  return true;
}

}  // namespace ostrelid::session
