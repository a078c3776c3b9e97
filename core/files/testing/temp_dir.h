// A fresh directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ostrelid::files::testing {

// Owns its directory for the object's lifetime; copying is disabled because two owners would both
// remove the same path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array.
    char tmpl[] = "/tmp/ostrelid-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    // Passing ec keeps remove_all from throwing filesystem errors out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrelid::files::testing
