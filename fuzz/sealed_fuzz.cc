// The sealed-message opener on arbitrary bytes and on damaged real messages:
// it must never crash, and a message opens only while it is untouched.
#include <cstdlib>
#include <vector>

#include "engine/crypto/rsa.h"
#include "engine/id/identity.h"
#include "engine/id/sealed.h"

namespace {

struct Fixture {
  qn::crypto::RsaPrivateKey key;
  std::vector<std::uint8_t> v1, v2;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* f = new Fixture;
    std::vector<std::uint8_t> pq;
    const std::uint8_t text[] = "fuzz";
    if (!qn::crypto::rsa_generate(2048, f->key) || !qn::id::pq_public_of(f->key, pq) ||
        !qn::id::seal_to(f->key.public_key(), text, 4, f->v1) ||
        !qn::id::seal_to_hybrid(f->key.public_key(), pq.data(), pq.size(), text, 4, f->v2)) {
      std::abort();
    }
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  std::vector<std::uint8_t> out;
  if (size == 0) return 0;
  if (data[0] < 0x80) {
    // Raw bytes, as a peer could send them.
    if (qn::id::open_sealed(f.key, data + 1, size - 1, out)) std::abort();
    return 0;
  }
  // A real message, cut and with the input's bytes XORed in at chosen offsets.
  std::vector<std::uint8_t> m = (data[0] & 1) ? f.v2 : f.v1;
  if (size > 1 && (data[1] & 1)) {
    const std::size_t cut = data[1] % 64;
    if (cut > 0) m.resize(m.size() - cut);
  }
  for (std::size_t i = 2; i + 2 < size; i += 3) {
    const std::size_t at = ((std::size_t{data[i]} << 8) | data[i + 1]) % m.size();
    m[at] ^= data[i + 2];
  }
  const bool opened = qn::id::open_sealed(f.key, m.data(), m.size(), out);
  // XORs may cancel out; only a message that differs must be refused.
  const std::vector<std::uint8_t>& orig = (data[0] & 1) ? f.v2 : f.v1;
  if (opened != (m == orig)) std::abort();
  return 0;
}
