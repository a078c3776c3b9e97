// The engine's monotonic millisecond clock: the time base of every deadline.
#pragma once

#include <cstdint>

namespace qn::net {

// now_ms reads the steady clock in whole milliseconds.
std::uint64_t now_ms();

// sleep_ms sleeps that long; nothing for 0 or less. A signal does not cut it
// short: the sleep resumes with the time that remains.
void sleep_ms(std::int64_t ms);

}  // namespace qn::net
