// Drives a caller and a callee session through seals, opens, replays,
// tampering, rekeys and raw input, and checks what may never happen: a
// packet that opens twice, a tampered or invented packet that opens, or a
// body that comes out other than it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "engine/crypto/session.h"

namespace {

using qn::crypto::Session;
using qn::crypto::SessionKeys;

struct Sent {
  std::vector<std::uint8_t> packet, body;
  std::uint8_t type;
};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionKeys ck, ek;
  std::uint8_t shared[32] = {9}, n1[32] = {1}, n2[32] = {2}, finished[32];
  qn::crypto::derive_session_keys(shared, 32, n1, n2, qn::crypto::Role::kCaller, ck, finished);
  qn::crypto::derive_session_keys(shared, 32, n1, n2, qn::crypto::Role::kCallee, ek, finished);
  Session caller, callee;
  caller.init(ck);
  callee.init(ek);
  std::vector<Sent> sent;
  std::set<std::size_t> opened;
  std::uint8_t out[300], type;
  std::size_t len;
  Reader in{data, size};
  while (in.n > 0) {
    switch (in.next() % 5) {
      case 0: {  // seal
        Sent s;
        s.type = in.next() & 0x0F;
        s.body.resize(in.next());
        for (auto& b : s.body) b = in.next();
        s.packet.resize(s.body.size() + 12);
        check(caller.seal(s.type, s.body.data(), s.body.size(), s.packet.data(), s.packet.size()) ==
              s.packet.size());
        sent.push_back(std::move(s));
        break;
      }
      case 1: {  // open one sent packet, maybe again
        if (sent.empty()) break;
        std::size_t i = in.next() % sent.size();
        const Sent& s = sent[i];
        if (callee.open(s.packet.data(), s.packet.size(), &type, out, sizeof out, &len)) {
          check(opened.insert(i).second);
          check(type == s.type && len == s.body.size());
          check(std::memcmp(out, s.body.data(), len) == 0);
        }
        break;
      }
      case 2: {  // tamper with one byte of a sent packet
        if (sent.empty()) break;
        std::vector<std::uint8_t> p = sent[in.next() % sent.size()].packet;
        std::size_t at = in.next() % p.size();
        std::uint8_t flip = in.next() | 1;
        p[at] ^= flip;
        check(!callee.open(p.data(), p.size(), &type, out, sizeof out, &len));
        break;
      }
      case 3: {  // rekey the caller-to-callee direction on both sides
        std::uint8_t secret[32] = {}, context[32] = {};
        secret[0] = in.next();
        context[0] = in.next();
        check(caller.rekey_send(secret, context));
        check(callee.rekey_receive(secret, context));
        break;
      }
      case 4: {  // raw bytes as a packet
        std::size_t n = in.next();
        if (n > in.n) n = in.n;
        check(!callee.open(in.p, n, &type, out, sizeof out, &len));
        in.p += n;
        in.n -= n;
        break;
      }
    }
  }
  return 0;
}
