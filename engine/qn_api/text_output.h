// Helpers shared by every C function: the text-output rule and the catch-all
// that turns internal failures into status codes.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/qn_api/qn_api.h"

namespace qn::api {

// write_text copies a computed text by the text-output rule. Texts that
// cannot be empty pass empty_is_error so that an empty text gives -1.
inline std::int32_t write_text(std::string_view text, char* buffer, std::int32_t capacity,
                               bool empty_is_error = false) {
  if (empty_is_error && text.empty()) return QN_ERR_INVALID_ARGUMENT;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return QN_ERR_OUT_OF_MEMORY;
  if (buffer != nullptr && capacity > 0) {
    std::size_t n = text.size() < static_cast<std::size_t>(capacity - 1)
                        ? text.size()
                        : static_cast<std::size_t>(capacity - 1);
    if (n > 0) std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::int32_t>(text.size());
}

// guarded runs body and maps any escaping failure to a status, so that
// nothing but a status ever crosses the C boundary.
template <typename F>
std::int32_t guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QN_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return QN_ERR_INVALID_ARGUMENT;
  }
}

}  // namespace qn::api
