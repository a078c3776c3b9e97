/*
 * Keeps the contact book through one owned engine handle and cleans the texts that go in and out
 * of it. open checks the path and obtains the handle, add trims the name before storing it, and
 * list copies each readable entry into a Contact. The helpers at the top decode UTF-8 by hand so
 * that white space beyond ASCII can be found from either end of a text.
 */
#include "engine_binding/contacts.h"

#include <cstring>
#include <utility>

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::contacts {
namespace {

// The zero width space 0x200B is not in this set, so trimming keeps it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at i (valid UTF-8 assumed; stray bytes stand alone).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A byte that cannot lead a sequence, or a sequence cut off by the end of s, counts as one
  // replacement character of length 1. This also keeps the reads at i + k below inside s.
  if (c >= 0x80 && (c < 0xC2 || i + len > s.size())) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: for C2 A0 the lead gives 0x02, and 0x02 << 6 | 0x20 is 0xA0,
  // the no-break space.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

// Start of the code point that ends just before position end.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // end must be above 0. The loop steps back over at most three continuation bytes, the most a
  // four-byte sequence has.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// A text is valid when the lossy repair has nothing to change in it.
bool valid_utf8(std::string_view s) { return text::utf8_lossy(s) == s; }

}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_white_space(code_point_at(s, begin, len))) begin += len;
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = previous_start(s, end);
    // The code point must also end exactly at end. For the bytes 20 80, the step back lands on the
    // space, but its length of 1 stops short of end, so the stray 80 is kept and trimming stops.
    if (!is_white_space(code_point_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

Result<Contacts, Error> Contacts::open(std::string_view path) {
  auto arg = text::c_argument(path);
  if (!arg || !valid_utf8(path)) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  qn_contacts* handle = nullptr;
  const qn_status s = qn_contacts_open(arg->c_str(), &handle);
  if (s != QN_OK) return fail(Error(s));
  return Contacts(handle);
}

Contacts::Contacts(Contacts&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Contacts& Contacts::operator=(Contacts&& other) noexcept {
  if (this != &other) {
    // The old handle is freed before it is overwritten; the check for self-assignment keeps this
    // from freeing the handle being moved.
    qn_contacts_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Contacts::~Contacts() { qn_contacts_free(handle_); }

std::vector<Contact> Contacts::list() const {
  std::vector<Contact> out;
  // A negative status in place of a count gives an empty list.
  const std::int32_t n = std::max<std::int32_t>(qn_contacts_count(handle_), 0);
  for (std::int32_t i = 0; i < n; ++i) {
    Contact c;
    std::int32_t verified = 0;
    // This first call takes the fixed-size fields without a name; the loop below asks for the name
    // alone.
    if (qn_contacts_at(handle_, i, c.fingerprint.data(), nullptr, 0, &c.paired_at_ms,
                       &c.last_call_ms, &verified) != QN_OK) {
      continue;
    }
    c.verified = verified != 0;
    // A name that fills the buffer may have been cut: grow and ask again.
    bool read = false;
    for (std::size_t cap = 256;; cap *= 4) {
      std::vector<char> buf(cap, '\0');
      if (qn_contacts_at(handle_, i, c.fingerprint.data(), buf.data(),
                         static_cast<std::int32_t>(cap), nullptr, nullptr, nullptr) != QN_OK) {
        break;
      }
      const std::size_t len = std::strlen(buf.data());
      // A name of 255 bytes just fills the first buffer, so it is read again with 1024; one of 254
      // is accepted at once.
      if (len < cap - 1) {
        c.name = text::utf8_lossy(std::string_view(buf.data(), len));
        read = true;
        break;
      }
    }
    // A contact whose name could not be read is left out of the list.
    if (read) out.push_back(std::move(c));
  }
  return out;
}

Result<void, Error> Contacts::add(const identity::Fingerprint& fp, std::string_view name,
                                  bool verified) {
  auto arg = text::c_argument(trim_white_space(name));
  if (!arg) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  const qn_status s = qn_contacts_add(handle_, fp.bytes().data(), arg->c_str(), verified ? 1 : 0);
  if (s != QN_OK) return fail(Error(s));
  return {};
}

Result<void, Error> Contacts::remove(const identity::Fingerprint& fp) {
  const qn_status s = qn_contacts_remove(handle_, fp.bytes().data());
  if (s != QN_OK) return fail(Error(s));
  return {};
}

Result<void, Error> Contacts::mark_verified(const identity::Fingerprint& fp) {
  const qn_status s = qn_contacts_mark_verified(handle_, fp.bytes().data());
  if (s != QN_OK) return fail(Error(s));
  return {};
}

}  // namespace qn::contacts
