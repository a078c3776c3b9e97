/*
 * Writes chat envelopes as text and reads them back under strict bounds. Encoding visits the
 * variant and lets the put overload for the held type append its fields. Decoding splits the text
 * into Fields, finds the kind word's position in kWords and calls the reader at the same position
 * in kReaders, which checks the values and builds the struct. Variant, kWords and kReaders must
 * therefore keep one common order. A reader that meets an unacceptable required value refuses the
 * whole envelope.
 */
#include <array>

#include "core/chat/envelope.h"
#include "engine/crypto/base64.h"

namespace ostrelid::chat::envelope {
namespace {

// Lets the assertion below stop the build when the variant is reordered under a templated kind.
// Plain structs such as Txt or Loc carry no number, so their places are not checked there.
template <std::size_t kValue, typename T>
constexpr bool kind_at =
    std::is_same_v<std::variant_alternative_t<kValue, ChatEnvelope::Variant>, T>;
// The shared templates carry their kind value: keep it the variant index.
static_assert(kind_at<1, Dlv> && kind_at<2, Read> && kind_at<4, Del> && kind_at<5, Img> &&
              kind_at<8, Frestart> && kind_at<9, File> && kind_at<11, Dpo> && kind_at<12, Dpa> &&
              kind_at<13, Dpx> && kind_at<17, Fstop>);

// Indexed by the variant's index. The size comes from the variant, so a surplus word does not
// compile, but a forgotten one does and leaves an empty word at the end.
constexpr std::array<std::string_view, std::variant_size_v<ChatEnvelope::Variant>> kWords = {
    "txt",  "dlv",    "read", "iack", "del", "img", "fmeta", "imeta", "frestart",
    "file", "fretry", "dpo",  "dpa",  "dpx", "loc", "ttl",   "fneed", "fstop"};

// Nothing is escaped here. A ';' inside a value would end the field early on reading, so free text
// goes through text_field as base64, or into the body "b", which must come last. An '=' in a
// value, such as base64 padding, does no harm, because the reader splits at the first one after
// the key.
void field(std::string& out, std::string_view key, std::string_view value) {
  out += ';';
  out += key;
  out += '=';
  out += value;
}

void field(std::string& out, std::string_view key, std::int64_t value) {
  field(out, key, std::to_string(value));
}

// A false flag is left out altogether, and the reader takes a missing flag as false.
void flag(std::string& out, std::string_view key, bool on) {
  if (on) field(out, key, "1");
}

void base64_field(std::string& out, std::string_view key, const std::uint8_t* data,
                  std::size_t len) {
  field(out, key, qn::crypto::base64_encode(data, len));
}

void text_field(std::string& out, std::string_view key, std::string_view text) {
  base64_field(out, key, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

template <int kValue>
void put(std::string& out, const IdOnly<kValue>& e) {
  field(out, "id", e.id);
}

// The commas are the only separators between ids, so an id must not contain one.
template <int kValue>
void put(std::string& out, const Receipts<kValue>& e) {
  const std::vector<std::string>& ids = e.ids;
  out += ";ids=";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += ids[i];
  }
}

template <int kValue>
void put(std::string& out, const Frame<kValue>& e) {
  field(out, "id", e.id);
  field(out, "q", e.index);
  field(out, "n", e.count);
  flag(out, "e", e.encrypted);
  // The body has to be the last field: the reader stops splitting at "b" and would take later
  // fields as part of it.
  base64_field(out, "b", e.data.data(), e.data.size());
}

// Shared by Fmeta and Imeta; the reading template of the same name must look up the same keys. The
// order of these fields does not matter to it, since Fields finds them by key.
template <typename Announcement>
void announcement_tail(std::string& out, const Announcement& e) {
  out += stamp_fields(e.timer);
  flag(out, "rs", e.resumable);
  flag(out, "rp", e.probe);
  flag(out, "fw", e.forwarded);
  out += key_field(e.key);
}

template <int kValue>
void put(std::string& out, const PathCredentials<kValue>& e) {
  field(out, "id", e.id);
  out += ice(e.ufrag, e.password, e.candidates);
}

void put(std::string& out, const Txt& e) {
  field(out, "id", e.id);
  out += stamp_fields(e.timer);
  flag(out, "fw", e.forwarded);
  // The body goes out raw, which works only in last place: a body "a;fw=1" reads back as that text
  // and sets no flag.
  field(out, "b", e.body);
}
void put(std::string& out, const Iack& e) {
  field(out, "id", e.id);
  field(out, "q", e.received);
  field(out, "n", e.total);
  flag(out, "rs", e.resumable);
}
void put(std::string& out, const Fmeta& e) {
  field(out, "id", e.id);
  // Here "n" is the size of the content, whereas in frames and Iack it is a number of frames.
  field(out, "n", e.size);
  text_field(out, "fn", e.name);
  text_field(out, "ft", e.mime);
  if (e.digest) base64_field(out, "h", e.digest->data(), e.digest->size());
  announcement_tail(out, e);
}
void put(std::string& out, const Imeta& e) {
  field(out, "id", e.id);
  field(out, "n", e.size);
  base64_field(out, "h", e.digest.data(), e.digest.size());
  announcement_tail(out, e);
}
void put(std::string& out, const Fretry& e) {
  field(out, "id", e.id);
  out += ";q=";
  for (std::size_t i = 0; i < e.indexes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(e.indexes[i]);
  }
}
void put(std::string& out, const Loc& e) {
  field(out, "id", e.id);
  field(out, "at", place_text({e.lat, e.lon}));
  out += stamp_fields(e.timer);
  flag(out, "fw", e.forwarded);
}
// Uses the keys "t" and "tv" of an item's timer, so the ttl reader can share timer_of; here both
// are required.
void put(std::string& out, const Ttl& e) {
  field(out, "id", e.id);
  field(out, "t", e.seconds);
  field(out, "tv", e.version);
}
void put(std::string& out, const Fneed& e) {
  field(out, "id", e.id);
  // The frame count travels with the ranges because the reader needs it to decode "g".
  field(out, "n", e.count);
  field(out, "g", ranges::encode(e.ranges));
}

// Reading.

// The fields of one text; a key given twice has its last value.
class Fields {
 public:
  // read splits the text after the prefix; false when a key has no "=".
  bool read(std::string_view text) {
    // Example: "k=txt;id=X;b=a;b=c" gives k, id and a body "a;b=c". Text that is empty or ends in
    // ';' before any body is refused, because no '=' is left to find.
    std::size_t pos = 0;
    while (true) {
      const std::size_t eq = text.find('=', pos);
      if (eq == std::string_view::npos) return false;
      const std::string_view key = text.substr(pos, eq - pos);
      if (key == "b") {  // the body runs to the end, whatever it holds
        pairs_.emplace_back(key, text.substr(eq + 1));
        return true;
      }
      const std::size_t semi = text.find(';', eq + 1);
      // Without a further ';' the length comes out huge, and substr cuts it down to the rest of
      // the text.
      pairs_.emplace_back(key, text.substr(eq + 1, semi - (eq + 1)));
      if (semi == std::string_view::npos) return true;
      pos = semi + 1;
    }
  }

  std::optional<std::string_view> get(std::string_view key) const {
    // Searching from the back is what makes the last value win: "q=1;q=2" gives "2".
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return std::nullopt;
  }

  // Returns a plain bool, so a flag cannot make a reader refuse the envelope.
  bool flag(std::string_view key) const {
    const auto v = get(key);
    return v && read_flag(*v);
  }

  std::optional<std::string> id() const {
    const auto v = get("id");
    if (!v || !is_id(*v)) return std::nullopt;
    return std::string(*v);
  }

  // integer gives the value of key when it is an integer within lo..hi.
  std::optional<std::int64_t> integer(std::string_view key, std::int64_t lo,
                                      std::int64_t hi) const {
    // Missing, unreadable and out of range all give the same empty result. Both bounds are
    // inclusive.
    const auto v = get(key);
    if (!v) return std::nullopt;
    const auto n = read_integer(*v);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
  }

  // text gives a base64 text field of at most max UTF-16 units.
  std::optional<std::string> text(std::string_view key, std::size_t max) const {
    // The limit counts UTF-16 units of the decoded text, not its bytes or its base64 characters.
    auto t = decode_text(get(key));
    if (!t || utf16_len(*t) > max) return std::nullopt;
    return t;
  }

 private:
  // Views into the text given to read, which must outlive this object; the readers copy what they
  // keep.
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

// The optional timer of "t" and "tv": ok false when it is present but invalid.
struct TimerField {
  // Separates three cases: no timer (ok, no stamp), a valid timer (ok, with a stamp) and a bad one
  // (not ok), on which the readers refuse the envelope.
  bool ok = true;
  std::optional<TimerStamp> stamp;
};

TimerField timer_of(const Fields& f) {
  const auto t = f.get("t");
  const auto tv = f.get("tv");
  if (!t && !tv) return {};
  // Seconds are required once either key is present, so "tv" alone is invalid, while "t" alone
  // gives a stamp without a version. Zero seconds is accepted.
  const auto seconds = f.integer("t", 0, kMaxTimerSeconds);
  if (!seconds) return {false, {}};
  TimerStamp stamp{*seconds, std::nullopt};
  if (tv) {
    stamp.version = read_i32(*tv);
    if (!stamp.version || *stamp.version < 1) return {false, {}};
  }
  return {true, stamp};
}

using Maybe = std::optional<ChatEnvelope>;

std::optional<std::vector<std::string>> ids_of(const Fields& f) {
  const auto v = f.get("ids");
  if (!v) return std::nullopt;
  std::vector<std::string> ids;
  for (std::string_view item : list_items(*v)) {
    // The count is tested before adding, so 256 ids pass and a 257th refuses the whole receipt
    // instead of cutting the list.
    if (!is_id(item) || ids.size() == kMaxReceiptIds) return std::nullopt;
    ids.emplace_back(item);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

template <typename Receipt>
Maybe receipt(const Fields& f) {
  auto ids = ids_of(f);
  if (!ids) return std::nullopt;
  // The struct's own type selects the variant alternative through ChatEnvelope's constructor,
  // which is why Dlv and Read must be distinct types.
  return Receipt{std::move(*ids)};
}

template <typename IdKind>
Maybe id_only(const Fields& f) {
  auto id = f.id();
  if (!id) return std::nullopt;
  return IdKind{std::move(*id)};
}

Maybe txt(const Fields& f) {
  auto id = f.id();
  const auto body = f.get("b");
  const TimerField timer = timer_of(f);
  // The body must be present but may be empty: "b=" is a valid text.
  if (!id || !body || !timer.ok) return std::nullopt;
  return Txt{std::move(*id), timer.stamp, f.flag("fw"), std::string(*body)};
}

Maybe iack(const Fields& f) {
  auto id = f.id();
  const auto total = f.integer("n", 1, kMaxFileFrames);
  if (!id || !total) return std::nullopt;
  // The total is read first because it is the upper bound. It is inclusive: received may equal
  // total, unlike a frame's index.
  const auto received = f.integer("q", 0, *total);
  if (!received) return std::nullopt;
  return Iack{std::move(*id), static_cast<std::uint32_t>(*received),
              static_cast<std::uint32_t>(*total), f.flag("rs")};
}

template <typename FrameKind, std::uint32_t kMaxFrames>
Maybe frame(const Fields& f) {
  auto id = f.id();
  const auto count = f.integer("n", 1, kMaxFrames);
  const auto b = f.get("b");
  // Base64 of kMaxFrameBytes takes this many characters; longer is refused unread.
  constexpr std::size_t kMaxFrameText = (kMaxFrameBytes + 2) / 3 * 4;
  // For 928 bytes the limit is 930 / 3 * 4 = 1240 characters. This test also guards the uses of
  // count and b below.
  if (!id || !count || !b || b->size() > kMaxFrameText) return std::nullopt;
  // Indexes start at 0, so the last of 10 frames is 9; count is at least 1, which keeps the upper
  // bound from going negative.
  const auto index = f.integer("q", 0, *count - 1);
  auto data = decode_bytes(*b);
  // The decoded size is tested again, since 1240 characters can hold up to 930 bytes. Empty frames
  // are refused.
  if (!index || !data || data->empty() || data->size() > kMaxFrameBytes) return std::nullopt;
  return FrameKind{std::move(*id), static_cast<std::uint32_t>(*index),
                   static_cast<std::uint32_t>(*count), f.flag("e"), std::move(*data)};
}

// The fields that both announcements share after their digest.
template <typename Announcement>
bool announcement_tail(const Fields& f, Announcement& a) {
  const TimerField timer = timer_of(f);
  const FileKey key = file_key(f.get("fk"));
  // An invalid key refuses the announcement instead of passing it on as one without a key.
  if (!timer.ok || key.state == FileKey::State::kInvalid) return false;
  a.timer = timer.stamp;
  a.resumable = f.flag("rs");
  a.probe = f.flag("rp");
  a.forwarded = f.flag("fw");
  if (key.state == FileKey::State::kKey) a.key = key.key;
  return true;
}

Maybe fmeta(const Fields& f) {
  Fmeta a;
  auto id = f.id();
  const auto size = f.integer("n", 0, kMaxFileSize);
  auto name = f.text("fn", kMaxNameUnits);
  auto mime = f.text("ft", kMaxNameUnits);
  if (!id || !size || !name || !mime) return std::nullopt;
  a.id = std::move(*id);
  a.size = *size;
  a.name = std::move(*name);
  a.mime = std::move(*mime);
  // The digest is optional for a file: if none can be decoded, the field stays empty and the
  // announcement is still accepted. Imeta requires one.
  a.digest = decode_digest(f.get("h"));
  if (!announcement_tail(f, a)) return std::nullopt;
  return a;
}

Maybe imeta(const Fields& f) {
  Imeta a;
  auto id = f.id();
  // The photo limit is lower than the file limit; zero is accepted in both.
  const auto size = f.integer("n", 0, kMaxPhotoSize);
  const auto digest = decode_digest(f.get("h"));
  if (!id || !size || !digest) return std::nullopt;
  a.id = std::move(*id);
  a.size = *size;
  a.digest = *digest;
  if (!announcement_tail(f, a)) return std::nullopt;
  return a;
}

Maybe fretry(const Fields& f) {
  auto id = f.id();
  const auto q = f.get("q");
  if (!id || !q) return std::nullopt;
  std::vector<std::uint32_t> indexes;
  for (std::string_view item : list_items(*q)) {
    const auto n = read_integer(item);
    // This envelope carries no frame count, so an index is checked only against the general limit,
    // 0 to 39999. Whoever uses the list must compare it with the real count of the file. Repeated
    // indexes are kept as they came.
    if (!n || *n < 0 || *n >= kMaxFileFrames || indexes.size() == kMaxRetryIndexes) {
      return std::nullopt;
    }
    indexes.push_back(static_cast<std::uint32_t>(*n));
  }
  if (indexes.empty()) return std::nullopt;
  return Fretry{std::move(*id), std::move(indexes)};
}

// Dpo and Dpa carry the same fields and differ only in type. Credentials must not be empty, and
// one bad candidate refuses the whole envelope.
template <typename Path>
Maybe path(const Fields& f) {
  auto id = f.id();
  auto ufrag = f.text("u", kMaxIceCredential);
  auto password = f.text("p", kMaxIceCredential);
  const auto c = f.get("c");
  if (!id || !ufrag || !password || ufrag->empty() || password->empty() || !c) {
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  for (std::string_view item : list_items(*c)) {
    // Each candidate is base64 on its own, so commas or semicolons in its text cannot break the
    // list.
    auto line = decode_text(item);
    if (!line || line->empty() || utf16_len(*line) > kMaxNameUnits ||
        candidates.size() == kMaxCandidates) {
      return std::nullopt;
    }
    candidates.push_back(std::move(*line));
  }
  if (candidates.empty()) return std::nullopt;
  return Path{std::move(*id), std::move(*ufrag), std::move(*password), std::move(candidates)};
}

Maybe loc(const Fields& f) {
  auto id = f.id();
  const auto at = f.get("at");
  const auto place = at ? geo_parse(*at) : std::nullopt;
  const TimerField timer = timer_of(f);
  if (!id || !place || !timer.ok) return std::nullopt;
  return Loc{std::move(*id), place->lat, place->lon, timer.stamp, f.flag("fw")};
}

Maybe ttl(const Fields& f) {
  auto id = f.id();
  const TimerField timer = timer_of(f);
  // A timer change needs its version, which orders changes between the peers, so a stamp without
  // "tv" is refused here though a text or place may carry one. Zero seconds passes and turns the
  // timer off.
  if (!id || !timer.ok || !timer.stamp || !timer.stamp->version) return std::nullopt;
  return Ttl{std::move(*id), timer.stamp->seconds, *timer.stamp->version};
}

Maybe fneed(const Fields& f) {
  auto id = f.id();
  const auto count = f.integer("n", 1, kMaxFileFrames);
  const auto g = f.get("g");
  if (!id || !count || !g) return std::nullopt;
  // Must follow the count check: decode takes the count, along with the limit of 64 ranges.
  auto list = ranges::decode(*g, static_cast<std::uint32_t>(*count), kMaxNeedRanges);
  if (!list) return std::nullopt;
  return Fneed{std::move(*id), static_cast<std::uint32_t>(*count), std::move(*list)};
}

// Readers in kind value order, like the variant.
constexpr std::array<Maybe (*)(const Fields&), kWords.size()> kReaders = {
    txt,
    receipt<Dlv>,
    receipt<Read>,
    iack,
    id_only<Del>,
    frame<Img, kMaxPhotoFrames>,
    fmeta,
    imeta,
    id_only<Frestart>,
    frame<File, kMaxFileFrames>,
    fretry,
    path<Dpo>,
    path<Dpa>,
    id_only<Dpx>,
    loc,
    ttl,
    fneed,
    id_only<Fstop>,
};

}  // namespace

std::string_view ChatEnvelope::word() const { return kWords[value_.index()]; }

std::string ChatEnvelope::encode() const {
  std::string out(kPrefix);
  // The kind word goes first, then the fields of the held type: Dpx with id X gives the prefix and
  // ";k=dpx;id=X".
  field(out, "k", word());
  std::visit([&out](const auto& e) { put(out, e); }, value_);
  return out;
}

std::optional<ChatEnvelope> ChatEnvelope::decode(std::string_view text) {
  // The lower bound, prefix plus one character, makes the index into text on the next line valid.
  if (text.size() > kMaxText || text.size() < kPrefix.size() + 1) return std::nullopt;
  if (!text.starts_with(kPrefix) || text[kPrefix.size()] != ';') return std::nullopt;
  Fields fields;
  if (!fields.read(text.substr(kPrefix.size() + 1))) return std::nullopt;
  const auto k = fields.get("k");
  if (!k) return std::nullopt;
  // An unknown kind word gives nothing. Unknown keys within a known kind are ignored, because
  // readers ask only for the keys they use.
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == *k) return kReaders[i](fields);
  }
  return std::nullopt;
}

std::vector<ChatEnvelope> split_text(std::string_view text, qn::crypto::RandomSource& random) {
  std::vector<ChatEnvelope> out;
  for (std::string_view piece : text_pieces(text)) {
    // Each piece is a separate text with its own id, and nothing in the envelopes links them; only
    // their order in the result does.
    out.emplace_back(Txt{new_id(random), std::nullopt, false, std::string(piece)});
  }
  return out;
}

}  // namespace ostrelid::chat::envelope
