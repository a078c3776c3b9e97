// Hello bodies from the network: the validator and the listening
// transport's accept filter must agree and never misread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/call/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const bool valid = qn::call::check_hello(data, size, error);
  if (!valid && error.empty()) std::abort();
  std::vector<std::uint8_t> datagram = qn::call::build_message(
      qn::net::PacketType::Hello, 0, std::vector<std::uint8_t>(data, data + size));
  const bool caller = qn::call::is_caller_hello(datagram.data(), datagram.size());
  // A caller's Hello is a valid Hello whose role byte is 0.
  if (caller != (valid && size > 0 && data[0] == 0)) std::abort();
  return 0;
}
