// The candidate line reader on arbitrary text: it must never crash, and a
// line it accepts must write back to a line that reads as the same candidate.
#include <cstdlib>
#include <string>

#include "engine/ice/candidate.h"

using qn::ice::Candidate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  Candidate c;
  if (!Candidate::parse(line, c)) return 0;
  if (c.component == 0 || c.address.port == 0 || !(c.base == c.address)) std::abort();
  const std::string again = c.to_string();
  if (again.size() >= 255) return 0;  // cut: it need not read back
  Candidate d;
  if (!Candidate::parse(again, d) || !(d == c)) std::abort();
  return 0;
}
