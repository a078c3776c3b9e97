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
#include "engine/crypto/tests/test_util.h"

namespace qn::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::map<std::string, std::string> read_pairs(const std::string& name) {
  std::ifstream f(std::string(OSTRELID_FIXTURES) + "/rsa/" + name);
  if (!f) throw std::runtime_error("missing fixture " + name);
  std::map<std::string, std::string> pairs;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find(" = ");
    // Splits at the first separator, so a value may contain another one; a repeated name keeps its
    // last value.
    pairs[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return pairs;
}

// The interop fixture: a 2048-bit key and what Python made with it.
struct Interop {
  std::map<std::string, std::string> v = read_pairs("interop.txt");

  // at() throws for an unknown name, so a misspelt one cannot pass as an empty value.
  Bytes bytes(const std::string& k) const { return test::unhex(v.at(k)); }
  crypto::BigInt big(const std::string& k) const {
    Bytes b = bytes(k);
    crypto::BigInt r;
    r.from_bytes(b.data(), b.size());
    return r;
  }
  crypto::RsaPrivateKey key() const {
    // The values are matched by position, so their order must stay that of the fields in
    // RsaPrivateKey.
    return {big("n"), big("e"), big("d"), big("p"), big("q"), big("dp"), big("dq"), big("qinv")};
  }
};

inline const Interop& interop() {
  // Read on the first call and then shared by the tests as const; a test that alters a key works
  // on its own copy.
  static const Interop data;
  return data;
}

}  // namespace qn::testing
