#include "engine/crypto/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qn::crypto {
namespace {

bool read_urandom(std::uint8_t* out, std::size_t len) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < len) {
    ssize_t n = ::read(fd, out + filled, len - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool random_bytes(std::uint8_t* out, std::size_t len) {
  if (len == 0) return true;
  std::size_t filled = 0;
  while (filled < len) {
    ssize_t n = ::getrandom(out + filled, len - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return read_urandom(out + filled, len - filled);
    }
  }
  return true;
}

bool secure_equals(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < len; ++i) acc |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Keep the loop whole: the optimiser may not turn it into an early exit.
  volatile std::uint8_t result = acc;
  return result == 0;
}

void secure_zero(void* p, std::size_t len) {
  // A plain word-wide clear, then a barrier the optimiser must assume reads
  // the memory, so the clear cannot be dropped as a dead store.
  if (len == 0) return;
  std::memset(p, 0, len);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

namespace {

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::uint8_t* out, std::size_t len) override { return random_bytes(out, len); }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace qn::crypto
