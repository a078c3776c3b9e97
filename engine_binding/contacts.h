// The core's contact book: one engine contacts handle over "contacts.qn".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine_binding/error.h"
#include "engine_binding/identity.h"

struct qn_contacts;

namespace qn::contacts {

using error::Error;

// A copy of one entry as list read it; changing it does not change the book.
struct Contact {
  std::string name;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t paired_at_ms = 0;
  std::uint64_t last_call_ms = 0;
  bool verified = false;
};

// trim_white_space strips Unicode White_Space from both ends of a UTF-8 text.
std::string trim_white_space(std::string_view text);

// Owns its engine handle and frees it when destroyed. It can be moved but not copied, since two
// owners would free the same handle; a moved-from object holds null.
class Contacts {
 public:
  // Fails without asking the engine when path is not valid UTF-8.
  static Result<Contacts, Error> open(std::string_view path);

  Contacts(Contacts&& other) noexcept;
  Contacts& operator=(Contacts&& other) noexcept;
  Contacts(const Contacts&) = delete;
  Contacts& operator=(const Contacts&) = delete;
  ~Contacts();

  // The result may be shorter than the engine's count, because entries that fail to read are
  // skipped.
  std::vector<Contact> list() const;
  Result<void, Error> add(const identity::Fingerprint& fp, std::string_view name, bool verified);
  Result<void, Error> remove(const identity::Fingerprint& fp);
  Result<void, Error> mark_verified(const identity::Fingerprint& fp);

 private:
  explicit Contacts(qn_contacts* handle) : handle_(handle) {}
  qn_contacts* handle_ = nullptr;
};

}  // namespace qn::contacts
