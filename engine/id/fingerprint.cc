/*
 * Converts a key fingerprint between its raw bytes and the forms people and files use. The URI and
 * hex forms hold every byte and can be read back; the display code and the words show only the
 * leading bytes and have no reader here. Both readers build the result in a local array and assign
 * it at the end, so a refused text leaves the caller's fingerprint unchanged.
 */
#include "engine/id/fingerprint.h"

#include "engine/crypto/random.h"

namespace qn::id {
namespace {

constexpr char kUriPrefix[] = "qn://";
// 52 symbols of 5 bits carry 260 bits: 32 bytes, or 256 bits, and four spare bits.
constexpr std::size_t kUriSymbols = 52;

// Big-endian bit string to 5-bit symbols, the last group zero-padded.
std::string base32(const std::uint8_t* data, std::size_t len) {
  std::string out;
  // Only the low bits counted by bits are still pending; older ones stay above them and are masked
  // off. For the single byte 0xFF, the top five bits give symbol 31, and the three left over are
  // shifted up by two to give symbol 28.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// The value of one symbol, folding case and the look-alikes; -1 if none.
int symbol_value(char c) {
  // Digits map straight to their own values, so kAlphabet has to begin with 0 to 9 in order for
  // base32 output to read back.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  // The digits are already handled, so the search starts at 10. A letter that is not in the
  // alphabet ends in -1, which makes from_uri refuse the text.
  for (int v = 10; v < 32; ++v) {
    if (kAlphabet[v] == c) return v;
  }
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A byte value is the index, so there must be exactly 256 entries. The position of a word decides
// what is shown for a fingerprint, so two programs comparing words need the same table. It is not
// fully alphabetical: index 90 is "velvet", between "elbow" and "walrus", and sorting it would
// change the words.
const char* const kWords[256] = {
    "anchor",   "apple",   "arrow",   "artist",
    "aspect",   "atlas",   "autumn",  "avenue",  // 0
    "bacon",    "badge",   "bamboo",  "banjo",
    "barrel",   "basket",  "beacon",  "bishop",  // 8
    "blanket",  "blossom", "bonus",   "border",
    "bottle",   "boxer",   "branch",  "bridge",  // 16
    "bronze",   "bucket",  "buffalo", "bundle",
    "butter",   "cabin",   "cactus",  "camera",  // 24
    "candle",   "canvas",  "canyon",  "cargo",
    "carpet",   "castle",  "cedar",   "cement",  // 32
    "census",   "chapel",  "cheese",  "cherry",
    "chimney",  "circus",  "clever",  "clinic",  // 40
    "cobra",    "cockpit", "cocoa",   "coffee",
    "collar",   "comet",   "compass", "copper",  // 48
    "coral",    "cotton",  "cousin",  "cowboy",
    "crayon",   "credit",  "cricket", "crimson",  // 56
    "crystal",  "cuckoo",  "curtain", "cyclone",
    "dagger",   "dancer",  "dealer",  "decade",  // 64
    "denim",    "dentist", "desert",  "diamond",
    "diesel",   "digital", "dinner",  "dolphin",  // 72
    "domain",   "donkey",  "dragon",  "drawer",
    "driver",   "eagle",   "echo",    "edition",  // 80
    "effort",   "elbow",   "velvet",  "walrus",
    "yellow",   "ember",   "empire",  "energy",  // 88
    "engine",   "escape",  "estate",  "ethics",
    "evening",  "exhibit", "expert",  "fabric",  // 96
    "falcon",   "fantasy", "farmer",  "feather",
    "fiber",    "fiction", "figure",  "filter",  // 104
    "finger",   "fitness", "flavor",  "flower",
    "flute",    "forest",  "fossil",  "fountain",  // 112
    "fragment", "frost",   "funnel",  "gallery",
    "garden",   "garlic",  "gazette", "gecko",  // 120
    "gentle",   "geyser",  "ginger",  "glacier",
    "glider",   "golden",  "granite", "gravel",  // 128
    "guitar",   "gymnast", "hammer",  "hamster",
    "harbor",   "harvest", "hazel",   "helmet",  // 136
    "heron",    "hexagon", "hickory", "hollow",
    "honey",    "hornet",  "hostel",  "hunter",  // 144
    "igloo",    "impact",  "indigo",  "insect",
    "island",   "ivory",   "jacket",  "jaguar",  // 152
    "jasmine",  "jelly",   "jersey",  "jigsaw",
    "jockey",   "journal", "jungle",  "junior",  // 160
    "kangaroo", "kayak",   "kernel",  "kettle",
    "keyboard", "kingdom", "kitten",  "koala",  // 168
    "ladder",   "lagoon",  "lantern", "laptop",
    "laser",    "lattice", "lava",    "lemon",  // 176
    "leopard",  "lever",   "lilac",   "linen",
    "lizard",   "lobster", "locker",  "lotus",  // 184
    "lumber",   "lyric",   "magnet",  "mammoth",
    "walnut",   "mango",   "zebra",   "maple",  // 192
    "marble",   "tiger",   "violin",  "mascot",
    "meadow",   "medal",   "melody",  "mentor",  // 200
    "mercury",  "mermaid", "meteor",  "method",
    "mirror",   "mixture", "module",  "moment",  // 208
    "monarch",  "monkey",  "mosaic",  "motor",
    "muffin",   "museum",  "mustard", "nature",  // 216
    "nectar",   "needle",  "neon",    "nickel",
    "nomad",    "noodle",  "notion",  "nugget",  // 224
    "nutmeg",   "oasis",   "object",  "ocean",
    "octave",   "octopus", "olive",   "onion",  // 232
    "opera",    "orbit",   "orchid",  "organ",
    "otter",    "oxygen",  "oyster",  "packet",  // 240
    "paddle",   "palace",  "panda",   "panther",
    "papaya",   "paprika", "parade",  "parcel",  // 248
};

// The array parameter is really a pointer, so its size is not checked; the caller must supply
// kSize readable bytes.
Fingerprint::Fingerprint(const std::uint8_t bytes[kSize]) {
  for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
}

bool Fingerprint::operator==(const Fingerprint& other) const {
  return crypto::secure_equals(bytes_.data(), other.bytes_.data(), kSize);
}

std::string Fingerprint::to_uri() const { return kUriPrefix + base32(bytes_.data(), kSize); }

bool Fingerprint::from_uri(std::string_view text, Fingerprint& fp) {
  // The prefix is optional but must match exactly, including its case, although the symbols after
  // it may be in either case.
  if (text.substr(0, 5) == kUriPrefix) text.remove_prefix(5);
  int values[kUriSymbols];
  std::size_t count = 0;
  for (char c : text) {
    // Separators are skipped wherever they stand, so a code may be grouped for reading.
    if (c == ' ' || c == '-' || c == '_') continue;
    // Checked before the store below, so a 53rd symbol is refused and not written past the end of
    // values.
    if (count == kUriSymbols) return false;
    int v = symbol_value(c);
    if (v < 0) return false;
    values[count++] = v;
  }
  if (count != kUriSymbols) return false;
  std::array<std::uint8_t, kSize> out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (int v : values) {
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Two symbols give 10 bits, so one byte is written and two bits wait for the next symbol. The
    // cast drops the older bits above the byte.
    if (bits >= 8 && n < kSize) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  fp.bytes_ = out;  // the last four bits are ignored
  return true;
}

std::string Fingerprint::to_display() const {
  // Ten bytes are 80 bits, or exactly 16 symbols, which fill four groups of four without padding.
  // from_uri refuses this short code because it needs all 52 symbols.
  std::string code = base32(bytes_.data(), 10);
  return code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4) + "-" +
         code.substr(12, 4);
}

// Although all bytes are passed, words_from_bytes uses the first four, so fingerprints that differ
// only later give the same words.
std::string Fingerprint::to_words() const { return words_from_bytes(bytes_.data(), kSize); }

std::string Fingerprint::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSize);
  for (std::uint8_t b : bytes_) {
    // The high half comes first, so 0xA7 is written as "a7", the order from_hex expects.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool Fingerprint::from_hex(std::string_view text, Fingerprint& fp) {
  // Exactly two digits per byte are required, with no prefix or separators; upper and lower case
  // are both accepted.
  if (text.size() != 2 * kSize) return false;
  std::array<std::uint8_t, kSize> out{};
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: 'a' and '7' give 10 * 16 + 7, which is 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  fp.bytes_ = out;
  return true;
}

Fingerprint fingerprint_of(const crypto::RsaPublicKey& key) {
  std::uint8_t digest[Fingerprint::kSize];
  key.fingerprint(digest);
  return Fingerprint(digest);
}

std::string words_from_bytes(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  // Stops at four words or at count, whichever is smaller. The bytes 0, 8 and 90 give "anchor
  // bacon velvet", and a count of 0 gives an empty string.
  for (std::size_t i = 0; i < count && i < 4; ++i) {
    if (i > 0) out.push_back(' ');
    out += kWords[bytes[i]];
  }
  return out;
}

}  // namespace qn::id
