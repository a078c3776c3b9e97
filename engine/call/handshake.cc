/*
 * Runs the exchange that opens a call and leaves a keyed session behind. perform_handshake builds
 * a Hello from a fresh nonce, the RSA public key and an X25519 public value, and meet trades it
 * for the peer's. Both Hello bodies are hashed into a transcript, from which come the digests to
 * sign, the finished value and the verification string. prove_as_caller or prove_as_callee then
 * swaps signatures over it. Network waits go through exchange, which owns resends, deadlines and
 * cancellation, except for the callee's closing linger.
 */
#include "engine/call/handshake.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/call/handshake_labels.h"
#include "engine/crypto/hmac.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"
#include "engine/id/fingerprint.h"

namespace qn::call {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kCallerHelloTimeoutMs = 40000;
constexpr std::int32_t kProofTimeoutMs = 15000;
constexpr std::int32_t kDefaultAnswerTimeoutMs = 60000;
constexpr std::uint64_t kResendMs = 300;
constexpr std::int32_t kSliceMs = 20;
// Counts receive errors in a row on an unreliable link. Each one but the last is followed by a 20
// ms sleep, so 500 sleeps make about 10 s of solid failure before exchange gives up.
constexpr int kMaxReceiveFailures = 501;
// Room for about five of the caller's 300 ms resends of KeyOffer.
constexpr std::uint64_t kLingerMs = 1500;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kKeySize = 32;

// Body layout: role byte, 32-byte nonce, then the RSA key and the ephemeral key, each behind a u16
// length. A key form of K bytes makes a body of 69 + K bytes.
struct Hello {
  std::uint8_t role = 0;
  std::uint8_t nonce[kNonceSize] = {};
  crypto::RsaPublicKey key;
  std::uint8_t ephemeral[kKeySize] = {};
};

// Everything secret the handshake holds, wiped on every way out.
struct Secrets {
  std::uint8_t dh_secret[kKeySize] = {};
  std::uint8_t shared[kKeySize] = {};
  std::uint8_t finished_key[kKeySize] = {};
  crypto::SessionKeys keys;
  // Covers the early returns. On the normal path perform_handshake wipes each secret as soon as it
  // is used up, and zeroing it again here does no harm.
  ~Secrets() {
    crypto::secure_zero(dh_secret, sizeof dh_secret);
    crypto::secure_zero(shared, sizeof shared);
    crypto::secure_zero(finished_key, sizeof finished_key);
    keys.wipe();
  }
};

const std::uint8_t* bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// out is written only after every field has passed, so a refused Hello leaves it untouched. meet
// depends on this, because one Hello object serves all the messages tried during its exchange.
bool parse_hello(const std::uint8_t* body, std::size_t len, Hello& out, std::string& error) {
  ByteReader in(body, len);
  std::uint8_t role = 0;
  std::span<const std::uint8_t> nonce;
  if (!in.u8(role) || !in.bytes(kNonceSize, nonce)) {
    error = "malformed hello";
    return false;
  }
  if (role > 1) {
    error = "malformed hello: no such role";
    return false;
  }
  ByteReader key_form;
  if (!in.u16_prefixed(key_form)) {
    error = "malformed hello: truncated public key";
    return false;
  }
  crypto::RsaPublicKey key;
  if (!crypto::RsaPublicKey::deserialize(key_form.rest().data(), key_form.remaining(), key)) {
    error = "the peer offered an unusable public key";
    return false;
  }
  ByteReader ephemeral;
  // The length must be exactly 32, since the bytes are copied into a fixed array of that size.
  if (!in.u16_prefixed(ephemeral) || ephemeral.remaining() != kKeySize) {
    error = "malformed hello: missing ephemeral key";
    return false;
  }
  out.role = role;
  std::memcpy(out.nonce, nonce.data(), kNonceSize);
  out.key = key;
  ephemeral.copy(out.ephemeral);
  return true;
}

// SHA-256 over the label, then t. The label ties a signature to its purpose: digests made under
// different labels differ even though both sides sign the same transcript.
void hash_labelled(const char* label, std::size_t label_len, const std::uint8_t t[32],
                   std::uint8_t out[32]) {
  crypto::Sha256 h;
  h.update(bytes(label), label_len);
  h.update(t, 32);
  h.finish(out);
}

void mac_labelled(const std::uint8_t key[32], const char* label, std::size_t label_len,
                  const std::uint8_t t[32], std::uint8_t out[32]) {
  crypto::HmacSha256 mac;
  mac.init(key, kKeySize);
  mac.update(bytes(label), label_len);
  mac.update(t, 32);
  mac.finish(out);
}

// A null flag means the handshake cannot be cancelled. Relaxed order is enough because no other
// data is read on the strength of the flag.
bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// A proof body starts with the signature behind a u16 length; sig is the
// signature and in what follows it.
bool read_proof(const std::uint8_t* body, std::size_t len, ByteReader& in, ByteReader& sig) {
  in = ByteReader(body, len);
  return in.u16_prefixed(sig);
}

// linger: the callee stays a moment after its KeyConfirm, answering a caller
// that missed it and keeping the caller's first media packet.
void linger(net::Transport& transport, const Bytes& confirm, HandshakeResult& result,
            const std::atomic<bool>* cancel, net::Clock& clock) {
  // The end is fixed on entry, so repeated KeyOffers do not prolong the stay.
  const std::uint64_t end = clock.now_ms() + kLingerMs;
  std::uint8_t buf[kMaxDatagram];
  while (clock.now_ms() < end && !cancelled(cancel)) {
    int n = transport.recv(buf, sizeof buf, kSliceMs);
    // A receive error only cuts the wait short. The caller is already proved by now, so the
    // handshake still succeeds.
    if (n < 0) return;
    if (n < 4 || (buf[0] & 0xF0) != net::kPacketTypeHighNibble) continue;
    // The caller resends its KeyOffer until a KeyConfirm arrives, so another offer suggests the
    // confirm was lost. The same bytes go out again, with nothing signed anew.
    if (buf[0] == net::type_byte(net::PacketType::KeyOffer)) {
      transport.send(confirm.data(), confirm.size());
    } else if (buf[0] == net::type_byte(net::PacketType::Voice) ||
               buf[0] == net::type_byte(net::PacketType::Bye)) {
      // The packet is kept whole, header included and unopened, for the media loop. It fits
      // because recv is limited to kMaxDatagram, the size of early_packet too.
      std::memcpy(result.early_packet, buf, static_cast<std::size_t>(n));
      result.early_length = static_cast<std::uint64_t>(n);
      return;
    }
  }
}

}  // namespace

// The four header bytes are not part of the transcript, which hashes bodies only. Only the low 8
// bits of step are sent.
std::vector<std::uint8_t> build_message(net::PacketType type, int step, const Bytes& body) {
  Bytes out;
  out.reserve(4 + body.size());
  ByteWriter(out)
      .u8(net::type_byte(type))
      .u16(0)
      .u8(static_cast<std::uint8_t>(step & 0xFF))
      .bytes(body);
  return out;
}

// length must be at most 65535, because the prefix holds only 16 bits.
void append_u16_blob(Bytes& buffer, const std::uint8_t* data, std::size_t length) {
  ByteWriter(buffer).u16(static_cast<std::uint16_t>(length)).bytes(data, length);
}

// Each pass checks the deadline, then the cancel flag, sends if a send is due, and listens for one
// 20 ms slice. A hang-up is therefore noticed within about one slice, not at the end of the
// timeout.
bool exchange(net::Transport& transport, const Bytes& message, net::PacketType expected,
              Bytes& body, std::int32_t timeout_ms, std::string& error,
              const std::atomic<bool>* cancel, const Validator& validator, net::Clock& clock) {
  const bool reliable = transport.reliable();
  // A negative timeout counts as 0, which fails on the first pass before anything is sent.
  const std::uint64_t deadline =
      clock.now_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  std::uint64_t next_send = 0;
  int failures = 0;
  std::string ignored;
  std::uint8_t buf[kMaxDatagram];
  for (;;) {
    const std::uint64_t now = clock.now_ms();
    if (now >= deadline) {
      error = "timed out waiting for the peer";
      if (!ignored.empty()) error += " (ignored a message that failed its checks: " + ignored + ")";
      return false;
    }
    if (cancelled(cancel)) {
      error = "the call was ended";
      return false;
    }
    if (!message.empty() && now >= next_send) {
      if (!transport.send(message.data(), message.size())) {
        error = "transport send failed";
        return false;
      }
      // On a reliable link the next send is put past the deadline, where the loop has already
      // ended, so the message goes out once. Otherwise the 300 ms run from after the send.
      next_send = reliable ? deadline + 1 : clock.now_ms() + kResendMs;
    }
    const int n = transport.recv(buf, sizeof buf, kSliceMs);
    if (n < 0) {
      if (reliable) {
        error = "transport receive failed";
        return false;
      }
      if (++failures >= kMaxReceiveFailures) {
        error = "transport receive kept failing";
        return false;
      }
      // A failing receive may return at once, so the sleep keeps this loop from spinning.
      clock.sleep_ms(kSliceMs);
      continue;
    }
    failures = 0;
    // Other message types are dropped without ending the wait. A callee waiting for KeyOffer, for
    // example, can still receive repeats of the caller's Hello.
    if (n < 4 || buf[0] != net::type_byte(expected)) continue;
    std::string refused;
    if (!validator || validator(buf + 4, static_cast<std::size_t>(n) - 4, refused)) {
      body.assign(buf + 4, buf + n);
      return true;
    }
    // A reliable link will not deliver a resent copy, so a refusal is final. On an unreliable one
    // a good message may still follow a bad one, and only the latest refusal text is kept.
    if (reliable) {
      error = refused;
      return false;
    }
    ignored = refused;
  }
}

// A null body returns false and leaves error unchanged.
bool check_hello(const std::uint8_t* body, std::size_t length, std::string& error) {
  Hello ignored;
  return body != nullptr && parse_hello(body, length, ignored, error);
}

bool is_caller_hello(const std::uint8_t* datagram, std::size_t length) {
  if (datagram == nullptr || length < 4 || datagram[0] != net::type_byte(net::PacketType::Hello)) {
    return false;
  }
  Hello hello;
  std::string ignored;
  return parse_hello(datagram + 4, length - 4, hello, ignored) && hello.role == 0;
}

std::string verification_words(const std::uint8_t sas[32]) { return id::words_from_bytes(sas, 32); }

namespace {

// The caller proves itself with KeyOffer and checks the callee's KeyConfirm.
bool prove_as_caller(net::Transport& transport, const crypto::RsaPrivateKey& key, const Hello& peer,
                     const std::uint8_t t[32], const std::uint8_t f[32], std::string& error,
                     const std::atomic<bool>* cancel, net::Clock& clock) {
  // d1 is what the caller signs and d2 what the callee must have signed: the same transcript under
  // two labels.
  std::uint8_t d1[32], d2[32];
  hash_labelled(kAuthCallerLabel, kAuthCallerLabelSize, t, d1);
  Bytes signature;
  if (!crypto::rsa_sign_sha256(key, d1, signature)) {
    error = "failed to sign the handshake";
    return false;
  }
  Bytes offer_body;
  append_u16_blob(offer_body, signature.data(), signature.size());
  const Bytes offer = build_message(net::PacketType::KeyOffer, 1, offer_body);
  hash_labelled(kAuthCalleeLabel, kAuthCalleeLabelSize, t, d2);
  Validator check_confirm = [&](const std::uint8_t* b, std::size_t len, std::string& why) {
    ByteReader in, sig;
    std::span<const std::uint8_t> finished;
    // Nothing may follow the 32-byte finished value.
    if (!read_proof(b, len, in, sig) || !in.bytes(32, finished) || !in.empty()) {
      why = "malformed key confirmation";
      return false;
    }
    if (!crypto::rsa_verify_sha256(peer.key, d2, sig.rest().data(), sig.remaining())) {
      why = "the callee's signature did not verify -- possible interception";
      return false;
    }
    // The signature shows who the callee is; this shows it reached the same keys. f is a MAC of
    // the transcript under the derived finished key, so a difference in either one changes it.
    if (!crypto::secure_equals(finished.data(), f, 32)) {
      why = "the callee derived a different session key";
      return false;
    }
    return true;
  };
  Bytes confirm;
  return exchange(transport, offer, net::PacketType::KeyConfirm, confirm, kProofTimeoutMs, error,
                  cancel, check_confirm, clock);
}

// The callee answers with its Hello until a valid KeyOffer, then confirms.
bool prove_as_callee(net::Transport& transport, const crypto::RsaPrivateKey& key, const Hello& peer,
                     const Bytes& own_hello, const std::uint8_t t[32], const std::uint8_t f[32],
                     HandshakeResult& result, std::string& error, const std::atomic<bool>* cancel,
                     net::Clock& clock) {
  std::uint8_t d1[32], d2[32];
  hash_labelled(kAuthCallerLabel, kAuthCallerLabelSize, t, d1);
  Validator check_offer = [&](const std::uint8_t* b, std::size_t len, std::string& why) {
    ByteReader in, sig;
    if (!read_proof(b, len, in, sig)) {
      why = "malformed key offer";
      return false;
    }
    if (!crypto::rsa_verify_sha256(peer.key, d1, sig.rest().data(), sig.remaining())) {
      why = "the caller's signature did not verify -- possible interception";
      return false;
    }
    return true;
  };
  Bytes offer;
  // The callee's Hello is the message repeated here, and a valid KeyOffer acts as its
  // acknowledgement: the signature covers a transcript holding this side's nonce, so the caller
  // must have received it.
  if (!exchange(transport, own_hello, net::PacketType::KeyOffer, offer, kProofTimeoutMs, error,
                cancel, check_offer, clock)) {
    return false;
  }
  hash_labelled(kAuthCalleeLabel, kAuthCalleeLabelSize, t, d2);
  Bytes signature;
  if (!crypto::rsa_sign_sha256(key, d2, signature)) {
    error = "failed to sign the handshake";
    return false;
  }
  Bytes confirm_body;
  append_u16_blob(confirm_body, signature.data(), signature.size());
  ByteWriter(confirm_body).bytes(f, 32);
  const Bytes confirm = build_message(net::PacketType::KeyConfirm, 1, confirm_body);
  // Sent once here; on an unreliable link, linger repairs a loss.
  if (!transport.send(confirm.data(), confirm.size())) {
    error = "transport send failed";
    return false;
  }
  if (!transport.reliable()) linger(transport, confirm, result, cancel, clock);
  return true;
}

// meet trades Hello messages: the caller speaks first, the callee waits.
bool meet(net::Transport& transport, crypto::Role role, const Bytes& own_hello, Hello& peer,
          Bytes& peer_body, std::string& error, const HandshakeOptions& options,
          net::Clock& clock) {
  // Accepting a Hello also fills peer, while exchange keeps the raw body in peer_body for the
  // transcript.
  Validator check_hello = [&peer](const std::uint8_t* b, std::size_t len, std::string& why) {
    return parse_hello(b, len, peer, why);
  };
  if (role != crypto::Role::kCaller) {
    const std::int32_t wait =
        options.answer_timeout_ms < 1 ? kDefaultAnswerTimeoutMs : options.answer_timeout_ms;
    // The empty message makes exchange listen without sending. The callee's own Hello goes out
    // later, from prove_as_callee.
    if (!exchange(transport, {}, net::PacketType::Hello, peer_body, wait, error, options.cancel,
                  check_hello, clock)) {
      return false;
    }
    // Checked after the exchange, not in the validator, so two listening sides fail at once with a
    // clear text. As a refusal on an unreliable link it would be ignored until the time-out.
    if (peer.role == 1) {
      error = "the peer is also listening; one side must dial";
      return false;
    }
    return true;
  }
  if (!exchange(transport, own_hello, net::PacketType::Hello, peer_body, kCallerHelloTimeoutMs,
                error, options.cancel, check_hello, clock)) {
    return false;
  }
  if (peer.role == 0) {
    error = "the peer is also dialling out; one side must listen";
    return false;
  }
  return true;
}

}  // namespace

bool perform_handshake(net::Transport& transport, crypto::Role role,
                       const crypto::RsaPrivateKey& key, crypto::Session& session,
                       HandshakeResult& result, std::string& error,
                       const HandshakeOptions& options) {
  net::Clock& clock = options.clock != nullptr ? *options.clock : net::engine_clock();
  const std::uint64_t t0 = clock.now_ms();
  result.peer_mismatch = false;
  // Role value 0 is the caller and any other value is treated as the callee. The Hello's role
  // byte, the hash order and the key derivation all follow this one choice.
  const bool caller = static_cast<std::uint8_t>(role) == 0;
  role = caller ? crypto::Role::kCaller : crypto::Role::kCallee;
  const Bytes own_key = key.public_key().serialize();

  Secrets secrets;
  std::uint8_t nonce[kNonceSize], ephemeral[kKeySize];
  crypto::RandomSource& random =
      options.random != nullptr ? *options.random : crypto::system_random();
  if (!random.fill(nonce, sizeof nonce) ||
      !crypto::x25519_generate_secret(secrets.dh_secret, random)) {
    error = "the operating system entropy source failed";
    return false;
  }
  crypto::x25519_public_from_secret(secrets.dh_secret, ephemeral);
  Bytes own_body;
  ByteWriter(own_body).u8(static_cast<std::uint8_t>(caller ? 0 : 1)).bytes(nonce, kNonceSize);
  append_u16_blob(own_body, own_key.data(), own_key.size());
  append_u16_blob(own_body, ephemeral, kKeySize);
  // Built once, so every resend carries the same nonce and keys. Both sides must hash identical
  // bytes.
  const Bytes own_hello = build_message(net::PacketType::Hello, 0, own_body);

  Hello peer;
  Bytes peer_body;
  if (!meet(transport, role, own_hello, peer, peer_body, error, options, clock)) return false;

  const id::Fingerprint peer_fp = id::fingerprint_of(peer.key);
  // So far this is only the fingerprint of the key the Hello carried. The signature check in the
  // proof step shows that the peer holds the matching private key.
  std::memcpy(result.peer_fingerprint, peer_fp.bytes().data(), 32);
  result.peer_key_bits = peer.key.n.bit_length();
  if (options.expected_fingerprint != nullptr &&
      !crypto::secure_equals(options.expected_fingerprint, result.peer_fingerprint, 32)) {
    result.peer_mismatch = true;
    error = "the peer is not who we called";
    return false;
  }
  if (!crypto::x25519_shared(secrets.dh_secret, peer.ephemeral, secrets.shared)) {
    error = "the peer sent a degenerate ephemeral key -- possible attack";
    return false;
  }
  crypto::secure_zero(secrets.dh_secret, sizeof secrets.dh_secret);

  std::uint8_t t[32];
  {
    crypto::Sha256 h;
    // Ordered by role, not by own and peer: the caller hashes own then peer, the callee peer then
    // own, and both get the same t. The nonces below follow the same rule.
    const Bytes& first = caller ? own_body : peer_body;
    const Bytes& second = caller ? peer_body : own_body;
    h.update(first.data(), first.size());
    h.update(second.data(), second.size());
    h.finish(t);
  }
  const std::uint8_t* caller_nonce = caller ? nonce : peer.nonce;
  const std::uint8_t* callee_nonce = caller ? peer.nonce : nonce;
  crypto::derive_session_keys(secrets.shared, kKeySize, caller_nonce, callee_nonce, role,
                              secrets.keys, secrets.finished_key);
  crypto::secure_zero(secrets.shared, sizeof secrets.shared);
  // The session is keyed before the peer is proved, so it may be used only if perform_handshake
  // returns true. The same holds for result.sas.
  const bool installed = session.init(secrets.keys);
  secrets.keys.wipe();
  if (!installed) {
    error = "failed to install the session keys";
    return false;
  }
  std::uint8_t f[32];
  // One key gives two values, kept apart by their labels. f travels in KeyConfirm, while sas is
  // not sent by this code and goes only into result.
  mac_labelled(secrets.finished_key, kFinishedLabel, kFinishedLabelSize, t, f);
  mac_labelled(secrets.finished_key, kSasLabel, kSasLabelSize, t, result.sas);
  crypto::secure_zero(secrets.finished_key, sizeof secrets.finished_key);

  const bool proved =
      caller ? prove_as_caller(transport, key, peer, t, f, error, options.cancel, clock)
             : prove_as_callee(transport, key, peer, own_hello, t, f, result, error, options.cancel,
                               clock);
  crypto::secure_zero(f, sizeof f);
  if (!proved) return false;
  // Measured from t0, so for a callee it includes the wait for the caller's Hello and, on an
  // unreliable link, up to about 1500 ms of linger.
  result.handshake_ms = static_cast<std::int32_t>(clock.now_ms() - t0);
  return true;
}

}  // namespace qn::call
