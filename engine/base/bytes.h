// Reading and writing wire bytes. ByteReader is a cursor over a span that
// advances only when a read succeeds, so a failed read leaves it where it
// was and the caller can report the position or try another form.
// ByteWriter appends big-endian integers and length-prefixed fields to a
// growing vector, or fills a fixed span; a put that does not fit fails the
// writer for good, so a chain of puts needs one check at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qn {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  ByteReader(const std::uint8_t* data, std::size_t len) : data_(data, len) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // rest is what has not been read yet.
  std::span<const std::uint8_t> rest() const { return data_; }

  bool u8(std::uint8_t& out) { return be(1, out); }
  bool u16(std::uint16_t& out) { return be(2, out); }
  bool u24(std::uint32_t& out) { return be(3, out); }
  bool u32(std::uint32_t& out) { return be(4, out); }
  bool u64(std::uint64_t& out) { return be(8, out); }

  // bytes hands out the next n bytes without copying.
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (n > data_.size()) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // copy fills out exactly.
  bool copy(std::span<std::uint8_t> out) {
    if (out.size() > data_.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data_[i];
    data_ = data_.subspan(out.size());
    return true;
  }
  bool skip(std::size_t n) {
    if (n > data_.size()) return false;
    data_ = data_.subspan(n);
    return true;
  }
  // sub splits off the next n bytes as a reader of their own.
  bool sub(std::size_t n, ByteReader& out) {
    std::span<const std::uint8_t> s;
    if (!bytes(n, s)) return false;
    out = ByteReader(s);
    return true;
  }
  // uN_prefixed reads a big-endian length, then that many bytes as a reader.
  // Nothing is consumed unless both fit.
  bool u8_prefixed(ByteReader& out) { return prefixed(1, out); }
  bool u16_prefixed(ByteReader& out) { return prefixed(2, out); }
  bool u32_prefixed(ByteReader& out) { return prefixed(4, out); }

 private:
  template <typename T>
  bool be(std::size_t n, T& out) {
    if (n > data_.size()) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[i];
    out = static_cast<T>(v);
    data_ = data_.subspan(n);
    return true;
  }
  bool prefixed(std::size_t width, ByteReader& out) {
    ByteReader probe = *this;
    std::uint64_t len = 0;
    if (!probe.be(width, len) || len > probe.data_.size()) return false;
    out = ByteReader(probe.data_.first(static_cast<std::size_t>(len)));
    data_ = probe.data_.subspan(static_cast<std::size_t>(len));
    return true;
  }

  std::span<const std::uint8_t> data_;
};

class ByteWriter {
 public:
  // Appends to grow, which may already hold bytes.
  explicit ByteWriter(std::vector<std::uint8_t>& grow) : grow_(&grow), base_(grow.size()) {}
  // Fills fixed from its start; fails once it is full.
  explicit ByteWriter(std::span<std::uint8_t> fixed) : fixed_(fixed) {}

  // ok is false once any put did not fit (or a prefix overflowed).
  bool ok() const { return ok_; }
  // size counts the bytes this writer has put.
  std::size_t size() const { return grow_ != nullptr ? grow_->size() - base_ : used_; }

  ByteWriter& u8(std::uint8_t v) { return be(1, v); }
  ByteWriter& u16(std::uint16_t v) { return be(2, v); }
  ByteWriter& u24(std::uint32_t v) { return v > 0xffffffu ? failed() : be(3, v); }
  ByteWriter& u32(std::uint32_t v) { return be(4, v); }
  ByteWriter& u64(std::uint64_t v) { return be(8, v); }
  ByteWriter& bytes(std::span<const std::uint8_t> b) {
    std::uint8_t* p = room(b.size());
    if (p != nullptr) {
      for (std::size_t i = 0; i < b.size(); ++i) p[i] = b[i];
    }
    return *this;
  }
  ByteWriter& bytes(const std::uint8_t* b, std::size_t n) { return bytes({b, n}); }
  ByteWriter& text(std::string_view s) {
    return bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  ByteWriter& zeros(std::size_t n) {
    std::uint8_t* p = room(n);
    if (p != nullptr) {
      for (std::size_t i = 0; i < n; ++i) p[i] = 0;
    }
    return *this;
  }

  // A length prefix written before its field: open reserves it and returns
  // a mark, close fills in the bytes put since. A field too long for the
  // prefix fails the writer.
  std::size_t open_u8() { return open(1); }
  std::size_t open_u16() { return open(2); }
  std::size_t open_u32() { return open(4); }
  void close_u8(std::size_t mark) { close(mark, 1); }
  void close_u16(std::size_t mark) { close(mark, 2); }
  void close_u32(std::size_t mark) { close(mark, 4); }

 private:
  ByteWriter& failed() {
    ok_ = false;
    return *this;
  }
  // room grows or claims n bytes and returns where they start; null when
  // they do not fit.
  std::uint8_t* room(std::size_t n) {
    if (!ok_) return nullptr;
    if (grow_ != nullptr) {
      grow_->resize(grow_->size() + n);
      return grow_->data() + grow_->size() - n;
    }
    if (n > fixed_.size() - used_) {
      ok_ = false;
      return nullptr;
    }
    used_ += n;
    return fixed_.data() + used_ - n;
  }
  std::uint8_t* at(std::size_t offset) {
    return grow_ != nullptr ? grow_->data() + base_ + offset : fixed_.data() + offset;
  }
  ByteWriter& be(std::size_t n, std::uint64_t v) {
    std::uint8_t* p = room(n);
    if (p != nullptr) {
      for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
    }
    return *this;
  }
  std::size_t open(std::size_t width) {
    const std::size_t mark = size();
    zeros(width);
    return mark;
  }
  void close(std::size_t mark, std::size_t width) {
    if (!ok_) return;
    const std::uint64_t len = size() - mark - width;
    if (width < 8 && len >> (8 * width) != 0) {
      ok_ = false;
      return;
    }
    std::uint8_t* p = at(mark);
    std::uint64_t v = len;
    for (std::size_t i = width; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  }

  std::vector<std::uint8_t>* grow_ = nullptr;
  std::size_t base_ = 0;
  std::span<std::uint8_t> fixed_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace qn
