// The contact book functions of the C interface.
#include <cstring>
#include <new>
#include <string>

#include "engine/id/contacts.h"
#include "engine/net/clock.h"
#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

// The path is kept from opening, so each later change is written back to the file the book was
// loaded from.
struct qn_contacts {
  qn::id::ContactStore store;
  std::string path;
};

namespace {

// Saves after a change; the change stays in memory when the write fails.
qn_status save(qn_contacts* contacts) {
  std::string error;  // dropped at this boundary
  return contacts->store.save(contacts->path, error) ? QN_OK : QN_ERR_FILE;
}

}  // namespace

extern "C" {

qn_status qn_contacts_open(const char* path, qn_contacts** out) {
  if (out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return QN_ERR_INVALID_ARGUMENT;
  const qn_status s = qn::api::guarded([&]() -> qn_status {
    qn_contacts* handle = new (std::nothrow) qn_contacts;
    if (handle == nullptr) return QN_ERR_OUT_OF_MEMORY;
    handle->path = path;
    std::string error;
    if (!handle->store.load(handle->path, error)) {
      delete handle;
      return QN_ERR_FILE;
    }
    *out = handle;
    return QN_OK;
  });
  // The arguments were checked above and the body never returns QN_ERR_INVALID_ARGUMENT itself, so
  // that code can only come from guarded. It is reported as a file error to keep it from looking
  // like the caller's mistake.
  return s == QN_ERR_INVALID_ARGUMENT ? QN_ERR_FILE : s;
}

void qn_contacts_free(qn_contacts* contacts) { delete contacts; }

qn_status qn_contacts_add(qn_contacts* contacts, const uint8_t* fp, const char* name,
                          int32_t verified) {
  if (contacts == nullptr || fp == nullptr) return QN_ERR_INVALID_ARGUMENT;
  const qn_status s = qn::api::guarded([&] {
    qn::id::Contact c;
    c.fingerprint = qn::id::Fingerprint(fp);
    // A null name is stored as empty text.
    c.name = name == nullptr ? "" : name;
    // Wall time: the book is ordered by it across restarts of the computer.
    c.paired_at_ms = qn::net::wall_ms();
    // Adding a contact records no call, so this starts at 0.
    c.last_call_ms = 0;
    c.verified = verified != 0;
    contacts->store.add(c);
    return save(contacts);
  });
  // QN_ERR_FILE passes through because the contact is then in memory and only the write failed;
  // any other failure becomes out of memory.
  return s == QN_OK || s == QN_ERR_FILE ? s : QN_ERR_OUT_OF_MEMORY;
}

qn_status qn_contacts_remove(qn_contacts* contacts, const uint8_t* fp) {
  if (contacts == nullptr || fp == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::guarded([&] {
    // Returning before save leaves the file untouched when the store finds nothing to remove;
    // qn_contacts_mark_verified follows the same order.
    if (!contacts->store.remove(qn::id::Fingerprint(fp))) return QN_ERR_INVALID_ARGUMENT;
    return save(contacts);
  });
}

qn_status qn_contacts_mark_verified(qn_contacts* contacts, const uint8_t* fp) {
  if (contacts == nullptr || fp == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::guarded([&] {
    if (!contacts->store.mark_verified(qn::id::Fingerprint(fp))) return QN_ERR_INVALID_ARGUMENT;
    return save(contacts);
  });
}

int32_t qn_contacts_count(const qn_contacts* contacts) {
  if (contacts == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return static_cast<int32_t>(contacts->store.count());
}

qn_status qn_contacts_at(const qn_contacts* contacts, int32_t index, uint8_t* fp_out,
                         char* name_buffer, int32_t name_capacity, uint64_t* paired_at_ms,
                         uint64_t* last_call_ms, int32_t* verified) {
  // With three contacts, index 2 passes and 3 is refused. Adding or removing a contact changes the
  // count, so read it again before walking the book.
  if (contacts == nullptr || fp_out == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= contacts->store.count()) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  const qn::id::Contact& c = contacts->store.at(static_cast<std::size_t>(index));
  // The fingerprint is always written as 32 bytes, so fp_out needs that much room.
  std::memcpy(fp_out, c.fingerprint.bytes().data(), 32);
  // The result is not used: the function returns QN_OK whatever write_text says about the name.
  qn::api::write_text(c.name, name_buffer, name_capacity);
  // The two times and the verified flag are optional; a null pointer skips that field.
  if (paired_at_ms != nullptr) *paired_at_ms = c.paired_at_ms;
  if (last_call_ms != nullptr) *last_call_ms = c.last_call_ms;
  if (verified != nullptr) *verified = c.verified ? 1 : 0;
  return QN_OK;
}

}  // extern "C"
