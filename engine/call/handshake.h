// The call handshake: two engines meet with Hello messages, agree an X25519
// secret, prove their RSA identities by signing the transcript, key the
// packet session and derive the short authentication string behind the
// verification words.
//
// Plaintext message: [0x20 | type][0][0][step] then the body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/call/packet_type.h"
#include "engine/crypto/random.h"
#include "engine/crypto/rsa.h"
#include "engine/crypto/session.h"
#include "engine/net/clock.h"
#include "engine/net/transport.h"

namespace qn::call {

struct HandshakeOptions {
  const std::atomic<bool>* cancel = nullptr;           // the call's hang-up flag
  const std::uint8_t* expected_fingerprint = nullptr;  // 32 bytes the peer must have
  std::int32_t answer_timeout_ms = 0;                  // callee's wait; 0 or less: 60000
  // The handshake's time (deadlines, resends, the linger); the engine's
  // clock when null. The transport's receive does the waiting.
  net::Clock* clock = nullptr;
  // Draws the nonce and the ephemeral key; the system's when null.
  crypto::RandomSource* random = nullptr;
};

struct HandshakeResult {
  std::uint8_t peer_fingerprint[32] = {};
  std::uint8_t sas[32] = {};
  std::int32_t peer_key_bits = 0;
  std::int32_t handshake_ms = 0;
  // A sealed Voice or Bye that reached the callee while it lingered; the
  // media loop takes it as its first datagram.
  std::uint8_t early_packet[kMaxDatagram] = {};
  std::uint64_t early_length = 0;
  bool peer_mismatch = false;  // the peer proved a fingerprint other than the expected one
};

// A validator accepts a received body, or refuses it with a text.
using Validator =
    std::function<bool(const std::uint8_t* body, std::size_t len, std::string& error)>;

std::vector<std::uint8_t> build_message(net::PacketType type, int step,
                                        const std::vector<std::uint8_t>& body);
// append_u16_blob appends a 16-bit big-endian length, then the bytes.
void append_u16_blob(std::vector<std::uint8_t>& buffer, const std::uint8_t* bytes,
                     std::size_t length);

// exchange sends message (resending every 300 ms on an unreliable link; an
// empty one is not sent) until a message of the expected type arrives that
// the validator accepts; its body goes to body. On an unreliable link a
// refused message is ignored and named in a later time-out text. Deadlines
// are read on clock.
bool exchange(net::Transport& transport, const std::vector<std::uint8_t>& message,
              net::PacketType expected, std::vector<std::uint8_t>& body, std::int32_t timeout_ms,
              std::string& error, const std::atomic<bool>* cancel, const Validator& validator,
              net::Clock& clock = net::engine_clock());

// check_hello is the Hello validator: the body's checks, with the text of
// the first that fails.
bool check_hello(const std::uint8_t* body, std::size_t length, std::string& error);

// is_caller_hello: a well-formed Hello from a caller (the listening
// transport's accept filter). Never fails otherwise.
bool is_caller_hello(const std::uint8_t* datagram, std::size_t length);

// perform_handshake proves the peer and keys session. False with a text in
// error on failure; result.peer_mismatch tells "not who we called" apart.
bool perform_handshake(net::Transport& transport, crypto::Role role,
                       const crypto::RsaPrivateKey& key, crypto::Session& session,
                       HandshakeResult& result, std::string& error,
                       const HandshakeOptions& options = {});

// verification_words: the four words both screens show for a sas.
std::string verification_words(const std::uint8_t sas[32]);

}  // namespace qn::call
