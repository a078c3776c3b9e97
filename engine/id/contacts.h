// The engine's contact book and its text file, replaced atomically on save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/id/fingerprint.h"

namespace qn::id {

struct Contact {
  Fingerprint fingerprint;
  std::string name;
  std::uint64_t paired_at_ms = 0;
  std::uint64_t last_call_ms = 0;
  bool verified = false;
};

inline constexpr std::string_view kContactsHeader = "# qorelQorel contacts v1";

class ContactStore {
 public:
  // load replaces the contacts with the file's; a missing file is empty.
  bool load(const std::string& path, std::string& error);
  bool save(const std::string& path, std::string& error) const;
  // add updates the first contact with the same fingerprint, else appends.
  void add(const Contact& contact);
  bool remove(const Fingerprint& fp);
  bool mark_verified(const Fingerprint& fp);

  std::size_t count() const { return contacts_.size(); }
  const Contact& at(std::size_t i) const { return contacts_[i]; }

  // The file text for the current contacts, and the reader of such text.
  std::string to_text() const;
  static std::vector<Contact> parse(std::string_view text);

 private:
  Contact* find(const Fingerprint& fp);
  std::vector<Contact> contacts_;
};

// write_file_atomically leaves either the old file or exactly bytes at path.
bool write_file_atomically(const std::string& path, std::string_view bytes, std::string& error);
// The temporary path the atomic write goes through: path + ".tmp".
std::string pending_identity_path(const std::string& path);

}  // namespace qn::id
