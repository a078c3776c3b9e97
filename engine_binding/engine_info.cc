/*
 * Passes on the engine's version number and description, with an empty text when reading fails.
 */
#include "engine_binding/engine_info.h"

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn {

std::int32_t api_version() { return qn_api_version(); }

std::string crypto_description() {
  return text::read_c_string(qn_crypto_describe).value_or(std::string());
}

}  // namespace qn
