// A TURN client reading arbitrary bytes from a stream link: framing, skips
// of over-long messages, ChannelData and Data indications. It must never
// read past a buffer nor hand out more than it was asked for.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/ice/relay_link.h"
#include "engine/ice/turn_client.h"

namespace {

// A stream link over the fuzzer's bytes; waits pass on the virtual clock.
class BytesLink final : public qn::ice::StreamLink {
 public:
  BytesLink(const std::uint8_t* data, std::size_t size, qn::net::VirtualClock& clock)
      : data_(data), size_(size), clock_(clock) {}
  const char* name() const override { return "fuzz"; }

 protected:
  int read_exact(std::uint8_t* buf, std::size_t len, std::int32_t timeout_ms) override {
    if (at_ == size_) return -1;
    if (size_ - at_ < len) {
      clock_.sleep_ms(timeout_ms);
      return 0;
    }
    std::memcpy(buf, data_ + at_, len);
    at_ += len;
    return 1;
  }
  bool write_all(const std::uint8_t*, std::size_t) override { return true; }
  bool has_stream() const override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  qn::net::VirtualClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cap = 1 + data[0] * 8;  // 1 to 2041 bytes
  qn::net::VirtualClock clock;
  qn::ice::TurnClient client(clock);
  qn::ice::TurnClient::Config config;
  config.username = "fuzz";
  config.password = "fuzz";
  config.realm = "fuzz.test";
  std::string error;
  if (!client.open(std::make_unique<BytesLink>(data + 1, size - 1, clock), config, error))
    std::abort();
  auto buf = std::make_unique<std::uint8_t[]>(cap);
  for (int i = 0; i < 1000; ++i) {
    qn::net::AddressBytes peer;
    const int n = client.recv_from(peer, buf.get(), cap, 1);
    if (n > static_cast<int>(cap)) std::abort();
    if (n > 0 && peer.family != 4 && peer.family != 6) std::abort();
    if (n < 0) break;
  }
  return 0;
}
