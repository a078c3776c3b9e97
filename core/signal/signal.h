// The signalling message: every call signal (offer, answer, candidate,
// ringing, accept, cancel, decline, busy) and every sealed chat item travels
// between peers as one short text of "name=value" lines. The phone editions
// speak the same text, so the writer's line order and every rule of the
// reader are a wire contract. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelid::signal {

// The numbering is the wire order; the router and the negotiation branch on
// it.
enum class SignalType : std::uint8_t {
  Offer = 0,
  Answer = 1,
  Candidate = 2,
  Ringing = 3,
  Accept = 4,
  Cancel = 5,
  Decline = 6,
  Busy = 7,
  Chat = 8,
};

// from_wire: the kind of an exact, case-sensitive wire word.
std::optional<SignalType> from_wire(std::string_view word);
// wire_word: "offer", "answer", ... "chat".
std::string_view wire_word(SignalType kind);

// Limits of the reader, in UTF-16 code units.
inline constexpr std::size_t kMaxTextUnits = 16384;
inline constexpr std::size_t kMaxBodyUnits = 4096;   // the base64 of "body"
inline constexpr std::size_t kMaxValueUnits = 1024;  // any other value
inline constexpr std::size_t kMaxCandidates = 32;

// looks_like_call_id: exactly 16 characters of 0-9 and a-f.
bool looks_like_call_id(std::string_view text);

// An optional field is absent or present; present and empty is a state of
// its own that the writer reproduces and the reader keeps.
struct SignalMessage {
  SignalType kind = SignalType::Offer;
  std::string from;  // the sender's fingerprint URI
  std::optional<std::string> key;  // base64 SubjectPublicKeyInfo
  std::optional<std::string> ufrag;
  std::optional<std::string> pwd;
  std::vector<std::string> candidates;  // one candidate line each
  std::optional<std::string> body;      // text; base64 on the wire
  std::optional<std::string> call;      // a call id
  std::optional<std::string> resume;    // the id of the call being resumed
  std::optional<std::string> sig;
  std::optional<std::string> mk;
  std::optional<std::string> mac;
  std::optional<std::string> ak;
  std::optional<std::string> dh;
  std::optional<std::string> dhsig;

  bool operator==(const SignalMessage&) const = default;

  // encode never fails; no value may hold a line feed, since nothing is
  // escaped (every value the program writes is a URI, base64, an ICE
  // credential, a candidate line or a hex id).
  std::string encode() const;
  // decode gives the message, or nothing for any text outside the rules.
  // Bytes that are not UTF-8 read as U+FFFD.
  static std::optional<SignalMessage> decode(std::string_view text);
};

}  // namespace ostrelid::signal
