/*
 * Stores numbers as 32-bit words, least significant first, with used counting the words up to the
 * highest nonzero one. compare and bit_length rely on that trimmed form, so code that writes limbs
 * directly must call trim. sub and divmod work in local arrays and copy results out through
 * set_words, so an output may be the same object as an input. Those arrays are wiped because they
 * can hold key material.
 */
#include "engine/crypto/bigint.h"

#include <cstring>

#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

// w must not be zero, for which __builtin_clz is undefined. top_bit(1) is 1.
int top_bit(std::uint32_t w) { return 32 - __builtin_clz(w); }

// Divides words u[0..m) by a single word v; quotient into q (m words).
std::uint32_t divide_by_word(const std::uint32_t* u, int m, std::uint32_t v, std::uint32_t* q) {
  std::uint64_t rem = 0;
  for (int i = m - 1; i >= 0; --i) {
    // rem is below v, so cur / v fits in 32 bits.
    std::uint64_t cur = (rem << 32) | u[i];
    q[i] = static_cast<std::uint32_t>(cur / v);
    rem = cur % v;
  }
  return static_cast<std::uint32_t>(rem);
}

// s is 0..31. Zero is handled apart because shifting a 32-bit word right by 32 is undefined.
void shift_left(const std::uint32_t* in, int n, int s, std::uint32_t* out) {
  // out has n + 1 words.
  out[n] = s == 0 ? 0 : in[n - 1] >> (32 - s);
  for (int i = n - 1; i > 0; --i) {
    out[i] = s == 0 ? in[i] : (in[i] << s) | (in[i - 1] >> (32 - s));
  }
  out[0] = in[0] << s;
}

// Knuth, TAOCP vol. 2, 4.3.1, Algorithm D. un has m + n + 1 words (the
// shifted dividend), vn has n >= 2 words with the top bit set.
void knuth_d(std::uint32_t* un, int m, const std::uint32_t* vn, int n, std::uint32_t* q) {
  constexpr std::uint64_t kBase = 1ull << 32;
  for (int j = m; j >= 0; --j) {
    std::uint64_t top = (static_cast<std::uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    // Guesses a quotient word from the top two words of the current window. With the divisor's top
    // bit set, the guess is at most 2 too large.
    std::uint64_t qhat = top / vn[n - 1];
    std::uint64_t rhat = top % vn[n - 1];
    // The next divisor word corrects nearly all wrong guesses. The loop stops once rhat reaches
    // kBase, since rhat << 32 would then overflow.
    while (rhat < kBase && (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2]))) {
      --qhat;
      rhat += vn[n - 1];
    }
    std::int64_t borrow = 0;
    std::uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      std::uint64_t p = qhat * vn[i] + carry;
      carry = p >> 32;
      std::int64_t t = static_cast<std::int64_t>(un[i + j]) - borrow -
                       static_cast<std::int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<std::uint32_t>(t);
      // A negative t has wrapped modulo 2^32 in the stored word, and the borrow takes that 2^32
      // from the next word.
      borrow = t < 0 ? 1 : 0;
    }
    std::int64_t t =
        static_cast<std::int64_t>(un[j + n]) - borrow - static_cast<std::int64_t>(carry);
    un[j + n] = static_cast<std::uint32_t>(t);
    if (t < 0) {  // went below zero: add the divisor back once
      --qhat;
      std::uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        std::uint64_t s = static_cast<std::uint64_t>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<std::uint32_t>(s);
        c = s >> 32;
      }
      // The last carry cancels the wrap that the subtraction left in the top word.
      un[j + n] = static_cast<std::uint32_t>(un[j + n] + c);
    }
    q[j] = static_cast<std::uint32_t>(qhat);
  }
}

// n must not exceed kMaxWords. Words from n up keep their old content, which is harmless to
// readers that stop at used.
void set_words(BigInt& r, const std::uint32_t* w, int n) {
  std::memcpy(r.limbs, w, sizeof(std::uint32_t) * static_cast<std::size_t>(n));
  r.used = n;
  r.trim();
}

}  // namespace

bool BigInt::from_bytes(const std::uint8_t* data, std::size_t len) {
  used = 0;
  if (data == nullptr) return len == 0;
  // Leading zeros go before the size check, so padding does not count towards kMaxBytes.
  while (len > 0 && *data == 0) {
    ++data;
    --len;
  }
  if (len > kMaxBytes) return false;
  int words = static_cast<int>((len + 3) / 4);
  std::memset(limbs, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(words));
  for (std::size_t j = 0; j < len; ++j) {
    // The last byte is the lowest: 01 02 03 04 05 gives limbs[0] = 0x02030405 and limbs[1] = 0x01.
    limbs[j / 4] |= static_cast<std::uint32_t>(data[len - 1 - j]) << (8 * (j % 4));
  }
  used = words;
  trim();
  return true;
}

bool BigInt::to_bytes(std::uint8_t* out, std::size_t len) const {
  std::size_t m = byte_length();
  if (len < m) return false;
  if (len == 0) return true;
  std::memset(out, 0, len);
  for (std::size_t j = 0; j < m; ++j) {
    out[len - 1 - j] = static_cast<std::uint8_t>(limbs[j / 4] >> (8 * (j % 4)));
  }
  return true;
}

int BigInt::bit_length() const {
  if (used == 0) return 0;
  return 32 * (used - 1) + top_bit(limbs[used - 1]);
}

void BigInt::set_u32(std::uint32_t v) {
  limbs[0] = v;
  used = v == 0 ? 0 : 1;
}

void BigInt::wipe() {
  secure_zero(limbs, sizeof limbs);
  used = 0;
}

void BigInt::trim() {
  while (used > 0 && limbs[used - 1] == 0) --used;
}

int BigInt::compare(const BigInt& a, const BigInt& b) {
  // Without leading zero words, the number with more words is the larger.
  if (a.used != b.used) return a.used < b.used ? -1 : 1;
  for (int i = a.used - 1; i >= 0; --i) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  }
  return 0;
}

bool BigInt::sub(const BigInt& a, const BigInt& b, BigInt& r) {
  // Values are unsigned, so a negative result is refused and r stays as it was.
  if (compare(a, b) < 0) return false;
  std::uint32_t tmp[kMaxWords];
  std::int64_t borrow = 0;
  for (int i = 0; i < a.used; ++i) {
    std::int64_t t = static_cast<std::int64_t>(a.limbs[i]) - borrow -
                     (i < b.used ? static_cast<std::int64_t>(b.limbs[i]) : 0);
    tmp[i] = static_cast<std::uint32_t>(t);
    borrow = t < 0 ? 1 : 0;
  }
  set_words(r, tmp, a.used);
  secure_zero(tmp, sizeof tmp);
  return true;
}

bool BigInt::divmod(const BigInt& a, const BigInt& b, BigInt* quotient, BigInt* remainder) {
  // Division by zero returns false and leaves both outputs alone.
  if (b.used == 0) return false;
  if (compare(a, b) < 0) {
    BigInt rem = a;  // a may alias an output
    if (quotient) quotient->used = 0;
    if (remainder) *remainder = rem;
    rem.wipe();
    return true;
  }
  const int n = b.used;
  // Not negative, because a >= b here and both are trimmed.
  const int m = a.used - n;
  std::uint32_t q[kMaxWords] = {};
  std::uint32_t un[kMaxWords + 1] = {};
  std::uint32_t vn[kMaxWords + 1] = {};
  std::uint32_t r[kMaxWords] = {};
  int rlen;
  // knuth_d reads the divisor's second-highest word, so a one-word divisor needs its own path.
  if (n == 1) {
    r[0] = divide_by_word(a.limbs, a.used, b.limbs[0], q);
    rlen = 1;
  } else {
    // Shifting both numbers by s sets the divisor's top bit and leaves the quotient unchanged. The
    // remainder comes out multiplied by 2^s and is shifted back below.
    const int s = 32 - top_bit(b.limbs[n - 1]);
    shift_left(b.limbs, n, s, vn);
    shift_left(a.limbs, a.used, s, un);
    knuth_d(un, m, vn, n, q);
    for (int i = 0; i < n; ++i) {
      r[i] = s == 0 ? un[i] : (un[i] >> s) | (un[i + 1] << (32 - s));
    }
    rlen = n;
  }
  if (quotient) set_words(*quotient, q, m + 1);
  if (remainder) set_words(*remainder, r, rlen);
  secure_zero(q, sizeof q);
  secure_zero(un, sizeof un);
  secure_zero(vn, sizeof vn);
  secure_zero(r, sizeof r);
  return true;
}

}  // namespace qn::crypto
