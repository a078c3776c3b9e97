// Kernel randomness and constant-time helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::crypto {

// random_bytes fills len bytes from getrandom, else /dev/urandom; false when
// neither can be read, and the buffer must then not be used.
bool random_bytes(std::uint8_t* out, std::size_t len);
bool secure_equals(const std::uint8_t* a, const std::uint8_t* b, std::size_t len);
void secure_zero(void* p, std::size_t len);

}  // namespace qn::crypto
