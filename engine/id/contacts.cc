/*
 * Keeps the contact list in memory and stores it as text, one tab-separated line per contact. load
 * reads the whole file and hands it to parse; save turns the list into text with to_text and
 * replaces the file through write_file_atomically. Changes made by add, remove and mark_verified
 * reach the disk only with the next save. Contacts are looked up by fingerprint and keep their
 * order.
 */
#include "engine/id/contacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qn::id {
namespace {

// strtoull in base 10: leading white space, stops at the first non-digit,
// empty gives 0, overflow gives the largest value.
std::uint64_t read_stamp(std::string_view field) {
  const std::string s(field);
  return std::strtoull(s.c_str(), nullptr, 10);
}

// A tab or line break inside a name would be read back as the end of a field or line, so
// "Ann\tLee" is stored as "Ann Lee". The name in memory is not changed.
std::string clean_name(const std::string& name) {
  std::string out = name;
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

// The fields are fingerprint, verified, paired time, last call time and name. Only the fingerprint
// can make a line fail: a line holding nothing else gives an unverified contact with zero times
// and no name.
bool parse_line(std::string_view line, Contact& c) {
  std::string_view fields[5];  // missing fields stay empty
  for (auto& field : fields) {
    const std::size_t tab = line.find('\t');
    field = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);  // after the fifth field the rest is ignored
  }
  if (!Fingerprint::from_uri(fields[0], c.fingerprint)) return false;
  // Anything other than exactly "1" reads as unverified.
  c.verified = fields[1] == "1";
  c.paired_at_ms = read_stamp(fields[2]);
  c.last_call_ms = read_stamp(fields[3]);
  c.name = std::string(fields[4]);
  return true;
}

// A rename is durable only once its directory is synced. The directory of "a.txt" is ".", of
// "/a.txt" it is "/", and of "/d/a.txt" it is "/d".
void sync_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the rename already happened; durability is best effort
  ::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, hence the loop; a result of 0 counts as failure, as
    // the loop might otherwise never end.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string pending_identity_path(const std::string& path) { return path + ".tmp"; }

bool write_file_atomically(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string tmp = pending_identity_path(path);
  // Private from the first byte, and never through a planted link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "could not open " + tmp + " for writing";
    return false;
  }
  ::fchmod(fd, 0600);  // a leftover temporary file may have had another mode
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete contents.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    error = "short write to " + tmp;
    return false;
  }
  ::close(fd);
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    error = "could not move " + tmp + " into place";
    return false;
  }
  sync_directory_of(path);
  return true;
}

std::vector<Contact> ContactStore::parse(std::string_view text) {
  std::vector<Contact> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a newline uses up all the remaining text, which ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // This also skips the header line that to_text writes.
    if (line.empty() || line.front() == '#') continue;
    Contact c;
    // Lines that cannot be read are left out without an error, so the next save drops them from
    // the file.
    if (parse_line(line, c)) out.push_back(std::move(c));
  }
  return out;
}

bool ContactStore::load(const std::string& path, std::string& error) {
  // Cleared before the file is opened, so a failed load leaves an empty list, not the previous
  // one.
  contacts_.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "could not open " + path + " for reading";
    return false;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      error = "could not read " + path;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  contacts_ = parse(text);
  return true;
}

std::string ContactStore::to_text() const {
  std::string text(kContactsHeader);
  text += '\n';
  for (const auto& c : contacts_) {
    text += c.fingerprint.to_uri();
    text += '\t';
    text += c.verified ? '1' : '0';
    text += '\t' + std::to_string(c.paired_at_ms) + '\t' + std::to_string(c.last_call_ms) + '\t';
    text += clean_name(c.name);
    text += '\n';
  }
  return text;
}

bool ContactStore::save(const std::string& path, std::string& error) const {
  return write_file_atomically(path, to_text(), error);
}

// The pointer goes into the vector, so it must not be kept across an add, remove or load.
Contact* ContactStore::find(const Fingerprint& fp) {
  for (auto& c : contacts_) {
    if (c.fingerprint == fp) return &c;
  }
  return nullptr;
}

void ContactStore::add(const Contact& contact) {
  if (Contact* c = find(contact.fingerprint)) {
    c->name = contact.name;
    c->paired_at_ms = contact.paired_at_ms;
    c->last_call_ms = contact.last_call_ms;
    // Verification is never lost by an update: a verified contact added again with verified false
    // stays verified.
    c->verified = c->verified || contact.verified;
    return;
  }
  contacts_.push_back(contact);
}

bool ContactStore::remove(const Fingerprint& fp) {
  for (auto it = contacts_.begin(); it != contacts_.end(); ++it) {
    if (it->fingerprint == fp) {
      contacts_.erase(it);
      return true;
    }
  }
  return false;
}

bool ContactStore::mark_verified(const Fingerprint& fp) {
  Contact* c = find(fp);
  if (c == nullptr) return false;
  c->verified = true;
  return true;
}

}  // namespace qn::id
