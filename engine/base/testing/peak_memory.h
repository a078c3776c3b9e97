// The bytes alive on the heap and their peak, for tests that bound the memory
// an operation takes. A test binary that links this library has global
// operator new and delete replaced by counting ones; allocations that a C
// library makes with malloc are not counted.
#pragma once

#include <cstddef>

namespace qn::testing {

std::size_t live_bytes();
std::size_t peak_bytes();
// restart_peak makes the bytes alive now the peak.
void restart_peak();

}  // namespace qn::testing
