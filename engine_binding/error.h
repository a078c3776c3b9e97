// The wrapper's one error value: an engine status code.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace qn::error {

class Error {
 public:
  explicit Error(std::int32_t code) : code_(code) {}
  std::int32_t code() const { return code_; }
  // text is the code's fixed text from the engine.
  std::string text() const;
  // debug is "Error(-6)".
  std::string debug() const { return "Error(" + std::to_string(code_) + ")"; }
  bool operator==(const Error&) const = default;

 private:
  std::int32_t code_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

}  // namespace qn::error
