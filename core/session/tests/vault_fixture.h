// A temporary profile folder and identities made once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/session/testing/memory_keystore.h"
#include "core/session/vault.h"
#include "engine/net/testing/server_process.h"
#include "engine_binding/identity.h"

namespace ostrelid::session::testing {

using Bytes = std::vector<std::uint8_t>;

// identity_bytes(i) gives the i-th of a few identities, generated on first use.
inline const Bytes& identity_bytes(std::size_t i) {
  static std::vector<Bytes> made;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  while (made.size() <= i) {
    auto id = qn::identity::Identity::generate();
    if (!id) std::abort();
    made.push_back(id->export_bytes().bytes());
  }
  return made[i];
}

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ProfileDir : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // names lists the folder, so a test can tell that nothing was written.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  qn::net::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
};

}  // namespace ostrelid::session::testing
