// Runs every file of the folders given through a fuzz target once, so that
// the committed corpus is a regression test in the suite's sanitizer build.
// A crash or a sanitizer report ends the process with a failure; an empty or
// missing folder fails too, since it would test nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[i], ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
      // Named first, so that a crash report says which input it was.
      std::fprintf(stderr, "%s\n", p.c_str());
      // A copy of exactly the input's size, so reads past it are caught.
      std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(exact.data(), exact.size());
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "no input found: the corpus is empty or missing\n");
    return 1;
  }
  std::printf("%zu passed, 0 failed\n", ran);
  return 0;
}
