// The STUN reader on arbitrary datagrams: it must never read past the
// buffer, a message that parses must also look like STUN, and what it finds
// must survive being written again by the builder.
#include <cstdlib>
#include <string>

#include "engine/ice/stun.h"

using namespace qn::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StunReader r;
  const bool parsed = StunReader::parse(data, size, r);
  if (parsed != r.valid()) std::abort();
  if (!parsed) return 0;
  if (!looks_like_stun(data, size)) std::abort();

  const std::uint8_t key[] = "fuzz-key";
  r.check_integrity(key, sizeof key - 1);
  int code = 0;
  std::string reason;
  if (r.error_code(code, reason) && (code < 300 || code > 699)) std::abort();

  // Every visible attribute, copied into a new message, reads back the same.
  StunMessage copy(r.stun_class(), r.method(), r.transaction_id());
  for (const StunReader::Attribute& a : r.attributes()) {
    if (a.after_integrity) break;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    if (!r.find(a.type, v, n)) std::abort();
    copy.add_bytes(a.type, r.bytes().data() + a.offset + 4, a.length);
  }
  StunReader again;
  if (!StunReader::parse(copy.data(), copy.size(), again)) {
    if (copy.size() <= kStunMaxMessage) std::abort();
    return 0;
  }
  if (again.stun_class() != r.stun_class() || again.method() != r.method()) std::abort();
  for (std::uint16_t type : {stun_attr::kXorMappedAddress, stun_attr::kMappedAddress,
                             stun_attr::kXorRelayedAddress, stun_attr::kXorPeerAddress}) {
    qn::net::AddressBytes x, y;
    const bool a = r.address(type, x);
    if (a != again.address(type, y) || (a && !(x == y))) std::abort();
  }
  std::string s1, s2;
  if (r.string_value(stun_attr::kUsername, s1) != again.string_value(stun_attr::kUsername, s2) ||
      s1 != s2) {
    std::abort();
  }
  return 0;
}
