// The far engine of the two-process handshake test: listens on a UDP port
// as a callee, proves itself with the identity given, then opens the
// caller's first sealed packet and answers with one of its own.
//
//   qn_handshake_peer PORT IDENTITY_HEX CALLER_FINGERPRINT_HEX
//
// Prints "sas HEX", "words W W W W", "peer HEX" and "heard TEXT", or
// "error TEXT" and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/call/handshake.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/id/fingerprint.h"
#include "engine/id/identity.h"

namespace {

using qn::test::hex;
using qn::test::unhex;

int fail(const std::string& text) {
  std::printf("error %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qn;
  if (argc != 4) return fail("usage");
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::vector<std::uint8_t> identity = unhex(argv[2]);
  crypto::RsaPrivateKey key;
  std::string error;
  if (!id::identity_from_bytes(identity.data(), identity.size(), key, error)) return fail(error);
  id::Fingerprint expected;
  if (!id::Fingerprint::from_hex(argv[3], expected)) return fail("bad fingerprint");

  auto link = net::make_udp_transport("", port, true, error, call::is_caller_hello);
  if (!link) return fail(error);
  // The test dials only after this line, and picks another port on an error.
  std::printf("ready\n");
  std::fflush(stdout);
  crypto::Session session;
  call::HandshakeResult result;
  call::HandshakeOptions opts;
  opts.answer_timeout_ms = 20000;
  opts.expected_fingerprint = expected.bytes().data();  // a callee may pin too
  if (!call::perform_handshake(*link, crypto::Role::kCallee, key, session, result, error, opts)) {
    return fail(error);
  }
  std::printf("sas %s\nwords %s\npeer %s\n", hex(result.sas, 32).c_str(),
              call::verification_words(result.sas).c_str(),
              hex(result.peer_fingerprint, 32).c_str());

  std::uint8_t packet[call::kMaxDatagram];
  std::size_t n = result.early_length;
  if (n > 0) {
    std::copy(result.early_packet, result.early_packet + n, packet);
  } else {
    int got = link->recv(packet, sizeof packet, 5000);
    if (got <= 0) return fail("no packet after the handshake");
    n = static_cast<std::size_t>(got);
  }
  std::uint8_t type, body[call::kMaxDatagram];
  std::size_t len = 0;
  if (!session.open(packet, n, &type, body, sizeof body, &len)) return fail("packet refused");
  std::printf("heard %.*s\n", static_cast<int>(len), reinterpret_cast<char*>(body));
  std::fflush(stdout);

  const std::string reply = "answer from the callee process";
  std::uint8_t sealed[call::kMaxDatagram];
  std::size_t m = session.seal(static_cast<std::uint8_t>(net::PacketType::Voice),
                               reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(),
                               sealed, sizeof sealed);
  // The reply may be lost like any datagram: send it a few times.
  for (int i = 0; i < 3; ++i) link->send(sealed, m);
  return 0;
}
