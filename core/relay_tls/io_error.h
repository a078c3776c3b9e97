// The failure of a relay connection attempt: a kind, as the socket layer
// names them, and a text for people.
#pragma once

#include <string>

namespace ostrelid::relay_tls {

enum class IoErrorKind {
  connection_refused,
  not_found,
  invalid_input,
  timed_out,
  unexpected_eof,
  tls,
  other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
};

// refused: an error of the connection-refused kind; every proxy refusal is
// one.
inline IoError refused(std::string text) {
  return IoError{IoErrorKind::connection_refused, std::move(text)};
}

// from_errno names a failed system call: "connect: Connection refused".
IoError from_errno(const char* what, int error_number);

}  // namespace ostrelid::relay_tls
