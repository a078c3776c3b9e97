#include "desktop/app_context.h"

namespace ostrelid::app {

std::string security_policy(std::string_view script_digest) {
  std::string policy =
      "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
      "connect-src ";
  policy += kIpcOrigin;
  // Voice messages play from blob addresses made of chat_media's bytes,
  // which default-src alone refuses.
  policy += "; media-src 'self' blob:";
  if (!script_digest.empty()) {
    policy += "; script-src 'self' ";
    policy += script_digest;
  }
  return policy;
}

}  // namespace ostrelid::app
