/*
 * Turns signalling messages into text of "name=value" lines and back. encode writes the lines in a
 * fixed order; decode splits the text and hands each line to take, which fills a Reading. Version,
 * type and sender are judged after the last line, and kind_complete then checks the fields that
 * the type needs. Both directions share kWords and kPlain, so a plain field added to the table is
 * both written and read.
 */
#include "core/signal/signal.h"

#include <array>
#include <utility>

#include "core/chat/envelope_text.h"
#include "engine/crypto/base64.h"

namespace ostrelid::signal {
namespace {

using chat::envelope::utf16_len;
using Field = std::optional<std::string> SignalMessage::*;

// from_wire and wire_word cast between a word's index and SignalType, so this order must match the
// enumerators' values: "answer" at index 1 is the type with value 1.
constexpr std::array<std::string_view, 9> kWords = {
    "offer", "answer", "candidate", "ringing", "accept", "cancel", "decline", "busy", "chat"};

struct Named {
  std::string_view name;
  Field field;
};

// The plain optional fields, in the order the writer puts them.
constexpr std::array<Named, 9> kPlain = {{
    {"key", &SignalMessage::key},
    {"ufrag", &SignalMessage::ufrag},
    {"pwd", &SignalMessage::pwd},
    {"sig", &SignalMessage::sig},
    {"mk", &SignalMessage::mk},
    {"mac", &SignalMessage::mac},
    {"ak", &SignalMessage::ak},
    {"dh", &SignalMessage::dh},
    {"dhsig", &SignalMessage::dhsig},
}};

void line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  out += value;
  out += '\n';
}

// An empty value counts as missing: "key=" does not supply a key.
bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// What the reader has seen besides the message's own fields.
struct Reading {
  SignalMessage message;
  std::optional<std::string> version;
  std::optional<SignalType> type;
  std::optional<std::string> from;
};

// take reads one "name=value" line into r; false rejects the message.
bool take(Reading& r, std::string_view name, std::string_view value) {
  // Lengths are counted in UTF-16 units, not bytes, and the body's limit applies to its encoded
  // form.
  const std::size_t limit = name == "body" ? kMaxBodyUnits : kMaxValueUnits;
  if (utf16_len(value) > limit) return false;
  SignalMessage& m = r.message;
  if (name == "v") {
    r.version = std::string(value);
  } else if (name == "type") {
    r.type = from_wire(value);
  } else if (name == "from") {
    r.from = std::string(value);
  } else if (name == "cand") {
    // Candidates add up, while for other names a later line replaces an earlier one. One too many
    // rejects the message instead of being dropped.
    if (m.candidates.size() == kMaxCandidates) return false;
    m.candidates.emplace_back(value);
  } else if (name == "call" || name == "resume") {
    std::optional<std::string>& id = name == "call" ? m.call : m.resume;
    // A malformed id does not reject the message; it clears the field, even when an earlier line
    // had given a good one.
    id = looks_like_call_id(value) ? std::optional<std::string>(value) : std::nullopt;
  } else if (name == "body") {
    m.body = chat::envelope::decode_text(value);
    if (!m.body) return false;
  } else {
    // A name found nowhere in the table is ignored, so messages with additional fields still read.
    for (const Named& n : kPlain) {
      if (n.name == name) m.*(n.field) = std::string(value);
    }
  }
  return true;
}

// A chat needs key, mk, mac and body, and besides them either sig or all of ak, dh and dhsig; ak
// and dh alone are not enough. The types under default need no fields of their own.
bool kind_complete(const SignalMessage& m) {
  switch (m.kind) {
    case SignalType::Offer:
    case SignalType::Answer:
      return filled(m.key) && filled(m.ufrag) && filled(m.pwd);
    case SignalType::Candidate:
      return !m.candidates.empty();
    case SignalType::Chat:
      return filled(m.key) && filled(m.mk) && filled(m.mac) && filled(m.body) &&
             (filled(m.sig) || (filled(m.ak) && filled(m.dh) && filled(m.dhsig)));
    default:
      return true;
  }
}

}  // namespace

std::optional<SignalType> from_wire(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<SignalType>(i);
  }
  return std::nullopt;
}

std::string_view wire_word(SignalType kind) { return kWords.at(static_cast<std::size_t>(kind)); }

bool looks_like_call_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string SignalMessage::encode() const {
  std::string out;
  line(out, "v", "1");
  line(out, "type", wire_word(kind));
  line(out, "from", from);
  for (const Named& n : kPlain) {
    // This tests presence, not content: a field holding the empty text is still written, as
    // "key=".
    if (const auto& v = this->*(n.field)) line(out, n.name, *v);
  }
  for (const std::string& c : candidates) line(out, "cand", c);
  if (call) line(out, "call", *call);
  if (resume) line(out, "resume", *resume);
  if (body) {
    // A body may contain line feeds, which would end its line; the base64 alphabet has none.
    line(out, "body",
         qn::crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(body->data()),
                                   body->size()));
  }
  return out;
}

std::optional<SignalMessage> SignalMessage::decode(std::string_view input) {
  if (input.empty() || utf16_len(input) > kMaxTextUnits) return std::nullopt;
  const std::string text = chat::envelope::utf8_lossy(input);
  Reading r;
  std::size_t start = 0;
  // For "v=1\n" the first pass sets start to 4, the text's size; the second finds an empty piece,
  // skips it and leaves start at 5, which ends the loop. A last line without a line feed is read
  // the same way.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first "=" divides, so a value may contain more of them, as base64 padding does.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (!take(r, piece.substr(0, eq), piece.substr(eq + 1))) return std::nullopt;
  }
  if (r.version != "1" || !r.type || !r.from || r.from->empty()) {
    return std::nullopt;
  }
  r.message.kind = *r.type;
  r.message.from = std::move(*r.from);
  if (!kind_complete(r.message)) return std::nullopt;
  return std::move(r.message);
}

}  // namespace ostrelid::signal
