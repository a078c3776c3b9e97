// Facts about the engine that the desktop reports.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

std::int32_t api_version();
// crypto_description is the engine's description text; empty on failure.
std::string crypto_description();

}  // namespace qn
