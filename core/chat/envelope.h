// The chat envelope: the text in which every chat item travels between
// peers, phone editions included. A fixed prefix (0x01 "qn1"), then
// ";key=value" fields, the kind word "k" first, and for texts and frames a
// body "b" that runs to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/chat/envelope_text.h"
#include "core/chat/ranges.h"
#include "engine/crypto/random.h"

namespace ostrelid::chat::envelope {

inline constexpr std::string_view kPrefix = "\x01qn1";

// Bounds of what a reader accepts. kMaxText is ours: a sealed item carries
// at most 32768 bytes with the envelope inside, so no legitimate envelope is
// longer. kMaxIceCredential (UTF-16 units of ufrag and password) is ours too,
// after the 256 characters the connectivity-check standard allows.
inline constexpr std::size_t kMaxText = 32768;
inline constexpr std::size_t kMaxIceCredential = 256;
inline constexpr std::int64_t kMaxTimerSeconds = 31536000;
inline constexpr std::size_t kMaxReceiptIds = 256;
inline constexpr std::size_t kMaxFrameBytes = 928;
inline constexpr std::uint32_t kMaxPhotoFrames = 2000;
inline constexpr std::uint32_t kMaxFileFrames = 40000;
inline constexpr std::int64_t kMaxFileSize = 25600000;
inline constexpr std::int64_t kMaxPhotoSize = 1280000;
inline constexpr std::size_t kMaxNameUnits = 200;
inline constexpr std::size_t kMaxRetryIndexes = 120;
inline constexpr std::size_t kMaxCandidates = 12;
inline constexpr std::size_t kMaxNeedRanges = 64;

// Kinds that share their fields are one template each, told apart by the
// kind value so that each is a type of its own.
template <int kValue>
struct Receipts {
  std::vector<std::string> ids;
  bool operator==(const Receipts&) const = default;
};
using Dlv = Receipts<1>;
using Read = Receipts<2>;

template <int kValue>
struct IdOnly {
  std::string id;
  bool operator==(const IdOnly&) const = default;
};
using Del = IdOnly<4>;
using Frestart = IdOnly<8>;
using Dpx = IdOnly<13>;
using Fstop = IdOnly<17>;

// One frame of a photo (Img) or file (File).
template <int kValue>
struct Frame {
  std::string id;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  bool encrypted = false;
  std::vector<std::uint8_t> data;
  bool operator==(const Frame&) const = default;
};
using Img = Frame<5>;
using File = Frame<9>;

// A direct data path offer (Dpo) or answer (Dpa).
template <int kValue>
struct PathCredentials {
  std::string id;
  std::string ufrag;
  std::string password;
  std::vector<std::string> candidates;
  bool operator==(const PathCredentials&) const = default;
};
using Dpo = PathCredentials<11>;
using Dpa = PathCredentials<12>;

struct Txt {
  std::string id;
  std::optional<TimerStamp> timer;
  bool forwarded = false;
  std::string body;
  bool operator==(const Txt&) const = default;
};
struct Iack {
  std::string id;
  std::uint32_t received = 0;
  std::uint32_t total = 0;
  bool resumable = false;
  bool operator==(const Iack&) const = default;
};
struct Fmeta {
  std::string id;
  std::int64_t size = 0;
  std::string name;
  std::string mime;
  std::optional<Key32> digest;
  std::optional<TimerStamp> timer;
  bool resumable = false;
  bool probe = false;
  bool forwarded = false;
  std::optional<Key32> key;
  bool operator==(const Fmeta&) const = default;
};
struct Imeta {
  std::string id;
  std::int64_t size = 0;
  Key32 digest{};
  std::optional<TimerStamp> timer;
  bool resumable = false;
  bool probe = false;
  bool forwarded = false;
  std::optional<Key32> key;
  bool operator==(const Imeta&) const = default;
};
struct Fretry {
  std::string id;
  std::vector<std::uint32_t> indexes;
  bool operator==(const Fretry&) const = default;
};
struct Loc {
  std::string id;
  double lat = 0;
  double lon = 0;
  std::optional<TimerStamp> timer;
  bool forwarded = false;
  bool operator==(const Loc&) const = default;
};
struct Ttl {
  std::string id;
  std::int64_t seconds = 0;
  std::int32_t version = 0;
  bool operator==(const Ttl&) const = default;
};
struct Fneed {
  std::string id;
  std::uint32_t count = 0;
  std::vector<ranges::Range> ranges;
  bool operator==(const Fneed&) const = default;
};

class ChatEnvelope {
 public:
  // The kinds in wire value order: the index is the kind's value.
  using Variant = std::variant<Txt, Dlv, Read, Iack, Del, Img, Fmeta, Imeta, Frestart, File, Fretry,
                               Dpo, Dpa, Dpx, Loc, Ttl, Fneed, Fstop>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ChatEnvelope>)ChatEnvelope(T&& kind)
      : value_(std::forward<T>(kind)) {}

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  std::size_t kind_value() const { return value_.index(); }
  // word is the kind word of "k" ("txt", "dlv", ...).
  std::string_view word() const;

  // encode writes the wire text. It checks nothing: build envelopes within
  // the bounds above, or the text will not read back.
  std::string encode() const;
  // decode reads a wire text; nothing for any text that is not a valid
  // envelope, without saying why.
  static std::optional<ChatEnvelope> decode(std::string_view text);

  bool operator==(const ChatEnvelope&) const = default;

 private:
  Variant value_;
};

// split_text gives one txt envelope per piece of text_pieces, each with a
// fresh id, no timer, not forwarded.
std::vector<ChatEnvelope> split_text(
    std::string_view text, qn::crypto::RandomSource& random = qn::crypto::system_random());

}  // namespace ostrelid::chat::envelope
