// The people the user has blocked, by the 64 lower-case hex digits of their
// fingerprint, kept in "blocked.qn" in the identity's profile directory.
//
// The file: the line "ostrelid-blocked v1", then one key per line in
// ascending order, every line ending in LF. Reading is lenient (any header,
// CRLF, upper case, stray lines skipped): the file may have been damaged or
// edited by hand, and a damaged list must never stop the program.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace ostrelid::session {

namespace block_list {

using Keys = std::set<std::string>;  // byte-wise ascending

inline constexpr std::string_view kHeader = "ostrelid-blocked v1";

// decode keeps every line that is a key once trimmed and lower-cased.
Keys decode(std::string_view text);
// encode writes the header and every member that is a well-formed key.
std::string encode(const Keys& keys);

}  // namespace block_list

// BlockList has no lock: its owner (the session) serialises every call,
// the file writes included.
class BlockList {
 public:
  // open never fails: a file that cannot be read, or is not UTF-8, gives an
  // empty list and is left as it is.
  static BlockList open(std::string path);

  // contains: whether the lower-cased key is in the list.
  bool contains(std::string_view key) const;
  // block and unblock are true only when the list changed and the file was
  // written; a failed write leaves the list as it was.
  bool block(std::string_view key);
  bool unblock(std::string_view key);
  // save writes keys to the file and, once written, makes them the list.
  bool save(block_list::Keys keys);

 private:
  BlockList(std::string path, block_list::Keys keys)
      : path_(std::move(path)), keys_(std::move(keys)) {}

  std::string path_;
  block_list::Keys keys_;
};

}  // namespace ostrelid::session
