// The echo canceller between the speaker's and the microphone's 10 ms
// blocks of 16 kHz mono.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrelid::media::echo {

inline constexpr std::size_t kBlock = 160;

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // One far-end block: what the speaker played.
  virtual void render(std::span<const std::int16_t> block) = 0;
  // One near-end block, with the echo removed in place.
  virtual void capture(std::span<std::int16_t> block) = 0;
};

// The adaptive filter with its residual-echo suppressor. It measures how far
// behind the far end its echo comes and gives the filter each far block just
// before it, so bursts and the devices' buffers do not push the echo out of
// the filter's reach.
class Canceller final : public EchoCanceller {
 public:
  // Null when the canceller cannot be built.
  static std::unique_ptr<Canceller> create();
  ~Canceller() override;

  void render(std::span<const std::int16_t> block) override;
  void capture(std::span<std::int16_t> block) override;

 private:
  struct State;
  explicit Canceller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrelid::media::echo
