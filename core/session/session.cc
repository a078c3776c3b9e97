/*
 * Opens a profile folder into a running session and answers questions about the user and the peers
 * from it. open runs in a fixed order: folder, vault, identity, contact book, block list; the
 * first failure ends it with that step's text, though the block list has no failure to report.
 * Afterwards each call parses its key before it takes a mutex, so malformed input is turned away
 * without waiting, except in the block list calls, which pass the key on as it is. Contacts and
 * blocked keys are separate stores that meet in contacts() and standing().
 */
#include "core/session/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files/folders.h"
#include "core/session/codes.h"

namespace ostrelid::session {
namespace {

namespace fs = std::filesystem;
using qn::identity::Fingerprint;

constexpr std::int32_t kInvalidArgument = -1;  // the engine's status code

std::string join(const std::string& dir, const char* name) {
  return (fs::path(dir) / name).string();
}

// The blocked flag comes from the caller, who has to read it under the block list's mutex.
ContactView view_of(const qn::contacts::Contact& c, bool blocked) {
  const Fingerprint fp(c.fingerprint);
  return ContactView{fp.hex(), fp.display(),   c.name,        c.verified,
                     blocked,  c.paired_at_ms, c.last_call_ms};
}

// parse_key takes 64 hex digits of either case; a failure is the engine's
// text ("invalid argument").
qn::Result<Fingerprint, std::string> parse_key(std::string_view key) {
  auto fp = Fingerprint::from_hex(key);
  if (!fp) return qn::fail(fp.error().text());
  return *fp;
}

// The vault runs in the folder the session is opened on; the folder is made
// private to the user when this is what creates it.
qn::Result<void, VaultError> make_folder(const std::string& dir) {
  if (auto ec = files::make_private_directories(dir))
    return qn::fail(VaultError{VaultError::Io{ec}});
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
void to_json(nlohmann::ordered_json& j, const ContactView& v) {
  j = nlohmann::ordered_json::object();
  j["key"] = v.key;
  j["display"] = v.display;
  j["name"] = v.name;
  j["verified"] = v.verified;
  j["blocked"] = v.blocked;
  j["pairedAtMs"] = v.paired_at_ms;
  j["lastCallMs"] = v.last_call_ms;
}

void to_json(nlohmann::ordered_json& j, const MeCard& card) {
  j = nlohmann::ordered_json::object();
  j["key"] = card.key;
  j["display"] = card.display;
  j["words"] = card.words;
  j["uri"] = card.uri;
  j["code"] = card.code;
  j["qr"] = card.qr;
}

// Store is the fall-through: an alternative added to the variant needs its own test here, or it
// would be reported as "Store".
const char* AddContactError::kind() const {
  if (std::holds_alternative<NotAnAddress>(value)) return "NotAnAddress";
  if (std::holds_alternative<ThatIsYou>(value)) return "ThatIsYou";
  return "Store";
}

std::string AddContactError::detail() const {
  auto* store = std::get_if<Store>(&value);
  return store ? store->text : std::string();
}

// --- Without a session ---

qn::Result<std::shared_ptr<Session>, std::string> Session::open(const std::string& dir,
                                                                KeystoreSealer sealer) {
  if (auto made = make_folder(dir); !made) return qn::fail(made.error().text());
  Loaded loaded = vault(dir, std::move(sealer)).load();
  // With Failed gone, the code below takes whatever is not Opened to be Created; std::get throws
  // if Loaded holds anything else.
  if (auto* failed = std::get_if<Failed>(&loaded)) return qn::fail(failed->text);
  // The secret is wiped when loaded goes, whatever happens below.
  const SecretBytes& secret = std::holds_alternative<Opened>(loaded)
                                  ? std::get<Opened>(loaded).secret
                                  : std::get<Created>(loaded).secret;
  auto identity = qn::identity::Identity::from_bytes(secret.bytes());
  if (!identity) return qn::fail(identity.error().text());
  auto book = qn::contacts::Contacts::open(join(dir, "contacts.qn"));
  if (!book) return qn::fail(book.error().text());
  BlockList blocked = BlockList::open(join(dir, "blocked.qn"));
  // The fingerprint has to be taken before the next line moves the identity away. The session
  // keeps this copy, so reading it needs no identity mutex.
  const Fingerprint fingerprint = identity->fingerprint();
  auto shared = std::make_shared<SharedIdentity>(std::move(*identity));
  return std::make_shared<Session>(std::move(shared), fingerprint, std::move(*book),
                                   std::move(blocked));
}

qn::Result<void, VaultError> Session::start_over(const std::string& dir, KeystoreSealer sealer) {
  // A folder that cannot be made ends the call before the vault is touched.
  if (auto made = make_folder(dir); !made) return made;
  return vault(dir, std::move(sealer)).start_over();
}

qn::Result<void, VaultError> Session::replace_identity(const std::string& dir,
                                                       KeystoreSealer sealer,
                                                       std::span<const std::uint8_t> identity) {
  if (auto made = make_folder(dir); !made) return made;
  return vault(dir, std::move(sealer)).replace(identity);
}

// --- On an open session ---

bool Session::is_blocked(std::string_view key) const {
  std::lock_guard lock(blocked_mutex_);
  return blocked_.contains(key);
}

// Compares raw bytes, so the case of the key's digits does not matter. A malformed key and an
// unknown one both give nothing.
std::optional<std::string> Session::name_of(std::string_view key) const {
  auto fp = Fingerprint::from_hex(key);
  if (!fp) return std::nullopt;
  std::lock_guard lock(contacts_mutex_);
  for (const auto& c : contacts_.list()) {
    if (c.fingerprint == fp->bytes()) return c.name;
  }
  return std::nullopt;
}

// Blocking wins over being a contact: a key in both stores gives kBlocked. The two mutexes are
// taken in turn, not nested, so the two answers can come from slightly different moments.
Standing Session::standing(std::string_view key) const {
  const bool named = name_of(key).has_value();
  if (is_blocked(key)) return kBlocked;
  return named ? kContact : kRequest;
}

std::vector<ContactView> Session::contacts() const {
  // Both mutexes are held while the views are built, so that flags and contacts belong together.
  // Code that needs both must take them in this order, block list first; the reverse order
  // elsewhere could deadlock.
  std::lock_guard blocked_lock(blocked_mutex_);
  std::vector<ContactView> views;
  {
    std::lock_guard book_lock(contacts_mutex_);
    for (const auto& c : contacts_.list()) {
      views.push_back(view_of(c, blocked_.contains(Fingerprint(c.fingerprint).hex())));
    }
  }
  // Works on the copied views, after the book's mutex is released. Contacts with last_call_ms 0
  // come after those with a call: (call, paired) values of (0, 20), (50, 10), (0, 30) end up as
  // (50, 10), (0, 30), (0, 20).
  std::stable_sort(views.begin(), views.end(), [](const ContactView& a, const ContactView& b) {
    if (a.last_call_ms != b.last_call_ms) return a.last_call_ms > b.last_call_ms;
    return a.paired_at_ms > b.paired_at_ms;
  });
  return views;
}

qn::Result<ContactView, AddContactError> Session::add_contact(std::string_view text,
                                                              std::string_view name) {
  const std::string trimmed = qn::contacts::trim_white_space(text);
  auto fp = Fingerprint::parse(trimmed);
  // Plain hex is tried only when the link and code parser has refused the text.
  if (!fp) fp = Fingerprint::from_hex(trimmed);
  if (!fp) return qn::fail(AddContactError{AddContactError::NotAnAddress{}});
  if (*fp == fingerprint_) return qn::fail(AddContactError{AddContactError::ThatIsYou{}});
  {
    // The scope ends before contacts() is called below. std::mutex is not recursive, so holding it
    // longer would lock it twice in one thread, and would also reverse the lock order of
    // contacts().
    std::lock_guard lock(contacts_mutex_);
    auto added = contacts_.add(*fp, name, false);
    if (!added) return qn::fail(AddContactError{AddContactError::Store{added.error().text()}});
  }
  const std::string key = fp->hex();
  // The new entry is looked up by key because its place depends on the sorting. Going through
  // contacts() also fills in the blocked flag, which may already be set for a key blocked before
  // it was added.
  for (auto& view : contacts()) {
    if (view.key == key) return std::move(view);
  }
  // Removed by another thread in between: the book no longer holds it.
  return qn::fail(
      AddContactError{AddContactError::Store{qn::error::Error(kInvalidArgument).text()}});
}

qn::Result<void, std::string> Session::rename(std::string_view key, std::string_view name) {
  auto fp = parse_key(key);
  if (!fp) return qn::fail(fp.error());
  std::lock_guard lock(contacts_mutex_);
  // The present flag is read first and handed back to add, so that a rename does not drop it; it
  // stays false for a key that is no contact. Reading and adding share one lock, so no
  // mark_verified call can slip in between.
  bool verified = false;
  for (const auto& c : contacts_.list()) {
    if (c.fingerprint == fp->bytes() && c.verified) verified = true;
  }
  auto added = contacts_.add(*fp, name, verified);
  if (!added) return qn::fail(added.error().text());
  return {};
}

qn::Result<void, std::string> Session::mark_verified(std::string_view key) {
  auto fp = parse_key(key);
  if (!fp) return qn::fail(fp.error());
  std::lock_guard lock(contacts_mutex_);
  auto marked = contacts_.mark_verified(*fp);
  if (!marked) return qn::fail(marked.error().text());
  return {};
}

// False covers a malformed key as well as a removal the book refused.
bool Session::remove_contact(std::string_view key) {
  auto fp = Fingerprint::from_hex(key);
  if (!fp) return false;
  std::lock_guard lock(contacts_mutex_);
  return contacts_.remove(*fp).ok();
}

qn::Result<bool, std::string> Session::restore_contact(std::string_view key, std::string_view name,
                                                       bool verified) {
  auto fp = parse_key(key);
  if (!fp) return qn::fail(fp.error());
  // A backup that holds the user's own key is no failure: the entry is passed over as not added.
  if (*fp == fingerprint_) return false;
  // One lock covers the search and the add, so the same key cannot be added by another thread in
  // between.
  std::lock_guard lock(contacts_mutex_);
  for (const auto& c : contacts_.list()) {
    if (c.fingerprint != fp->bytes()) continue;
    // The flag can only rise: a verified backup entry marks an unverified contact, while an
    // unverified entry leaves a verified contact alone.
    if (verified && !c.verified) {
      auto marked = contacts_.mark_verified(*fp);
      if (!marked) return qn::fail(marked.error().text());
    }
    // Also reached after marking, since no contact was added. Returning here also means the loop
    // does not go on over a list that mark_verified has changed.
    return false;
  }
  auto added = contacts_.add(*fp, name, verified);
  if (!added) return qn::fail(added.error().text());
  return true;
}

bool Session::block(std::string_view key) {
  std::lock_guard lock(blocked_mutex_);
  return blocked_.block(key);
}

bool Session::unblock(std::string_view key) {
  std::lock_guard lock(blocked_mutex_);
  return blocked_.unblock(key);
}

// Computed from the key alone, so it takes no lock and works for keys that are not contacts.
std::optional<std::string> Session::code_of(std::string_view key) const {
  auto address = address_of(key);
  if (!address) return std::nullopt;
  return std::move(address->code);
}

MeCard Session::me() const {
  MeCard card{
      fingerprint_.hex(), fingerprint_.display(), fingerprint_.words(), fingerprint_.uri(), "", {}};
  // Filled in afterwards because it derives from card.uri; the QR symbol below encodes that same
  // link.
  card.code = grouped_code(card.uri);
  auto modules = qr::encode(card.uri);
  if (!modules) {
    // 57 bytes always fit a symbol; only a failed allocation lands here.
    std::fprintf(stderr, "Session::me: the QR symbol could not be made\n");
    std::abort();
  }
  card.qr = std::move(*modules);
  return card;
}

SecretBytes Session::export_identity() const {
  // The identity's mutex is held just for the export; the bytes are returned by value.
  return identity_->with([](const qn::identity::Identity& id) { return id.export_bytes(); });
}

}  // namespace ostrelid::session
