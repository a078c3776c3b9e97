// Used only by tests/fixtures/transfer/gen.py.
//   transfer_tool seal OUT IDENTITY_FILE CODE SALT_HEX NONCE_HEX
//   transfer_tool open IN CODE OUT    (exit 3: not a transfer file, 4: wrong code)
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/transfer/transfer.h"

namespace {

// A path that cannot be opened gives an empty vector, since the iterators meet the end at once;
// the open command then ends with exit 3.
std::vector<std::uint8_t> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool spit(const char* path, const std::vector<std::uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// Two digits make one byte, so "0aff" gives 10 and 255. The division drops an odd last digit, and
// a pair such as "zz" makes stoi throw.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(s.substr(2 * i, 2), nullptr, 16);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace transfer = ostrelid::transfer;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seal" && argc == 7) {
    const auto salt = unhex(argv[5]), nonce = unhex(argv[6]);
    // The fixed-size spans below do not check their count against the vector, so the lengths are
    // settled here: 32 hex digits for the salt and 24 for the nonce.
    if (salt.size() != 16 || nonce.size() != 12) return 2;
    const auto file = transfer::seal_with(slurp(argv[3]), argv[4],
                                          std::span<const std::uint8_t, 16>(salt.data(), 16),
                                          std::span<const std::uint8_t, 12>(nonce.data(), 12));
    return spit(argv[2], file) ? 0 : 1;
  }
  if (cmd == "open" && argc == 5) {
    const auto got = transfer::open(slurp(argv[2]), argv[3]);
    // The error has two values, so what is not kWrongCode ends with 3.
    if (!got) return got.error() == transfer::TransferOpenError::kWrongCode ? 4 : 3;
    return spit(argv[4], got->bytes()) ? 0 : 1;
  }
  std::cerr
      << "usage: transfer_tool seal OUT IDENTITY CODE SALT_HEX NONCE_HEX | open IN CODE OUT\n";
  return 2;
}
