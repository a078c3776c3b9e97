// The contacts-file reader on arbitrary text: it must never crash, and what
// it reads must write and read back the same.
#include <cstdlib>
#include <string_view>

#include "engine/id/contacts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qn::id::ContactStore;
  const auto first =
      ContactStore::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  ContactStore store;
  for (const auto& c : first) store.add(c);
  const auto again = ContactStore::parse(store.to_text());
  if (again.size() != store.count()) std::abort();
  for (std::size_t i = 0; i < again.size(); ++i) {
    const auto& a = again[i];
    const auto& b = store.at(i);
    std::string name = b.name;
    for (auto& ch : name) {
      if (ch == '\r') ch = ' ';  // the writer turns stray carriage returns into spaces
    }
    if (!(a.fingerprint == b.fingerprint) || a.name != name || a.verified != b.verified ||
        a.paired_at_ms != b.paired_at_ms || a.last_call_ms != b.last_call_ms) {
      std::abort();
    }
  }
  return 0;
}
