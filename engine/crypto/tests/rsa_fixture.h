// Reference data made by tests/fixtures/rsa/gen.py with Python's cryptography.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/crypto/rsa.h"

namespace qn::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

inline std::map<std::string, std::string> read_pairs(const std::string& name) {
  std::ifstream f(std::string(OSTRELID_FIXTURES) + "/rsa/" + name);
  if (!f) throw std::runtime_error("missing fixture " + name);
  std::map<std::string, std::string> pairs;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find(" = ");
    pairs[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return pairs;
}

// The interop fixture: a 2048-bit key and what Python made with it.
struct Interop {
  std::map<std::string, std::string> v = read_pairs("interop.txt");

  Bytes bytes(const std::string& k) const { return from_hex(v.at(k)); }
  crypto::BigInt big(const std::string& k) const {
    Bytes b = bytes(k);
    crypto::BigInt r;
    r.from_bytes(b.data(), b.size());
    return r;
  }
  crypto::RsaPrivateKey key() const {
    return {big("n"), big("e"), big("d"), big("p"), big("q"), big("dp"), big("dq"), big("qinv")};
  }
};

inline const Interop& interop() {
  static const Interop data;
  return data;
}

}  // namespace qn::testing
