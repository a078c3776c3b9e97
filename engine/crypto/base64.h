// Standard base64 (RFC 4648 section 4), strict on decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::crypto {

std::string base64_encode(const std::uint8_t* data, std::size_t len);
// base64_decode replaces out's content; false for any text outside the rules.
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace qn::crypto
