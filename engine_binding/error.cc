/*
 * Looks up an error code's text in the engine and repairs its UTF-8.
 */
#include "engine_binding/error.h"

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::error {

std::string Error::text() const { return text::utf8_lossy(qn_status_text(code_)); }

}  // namespace qn::error
