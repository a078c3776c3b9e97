// A transport wrapper that loses, duplicates and reorders what its side
// sends, from a seeded generator, so a run with one seed meets the same fate
// datagram by datagram. Scripted faults ("drop the first KeyConfirm") take
// precedence over the random ones. Used by one thread, like any transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/net/clock.h"
#include "engine/net/transport.h"

namespace qn::net::testing {

struct Impairment {
  double loss = 0;       // chance that a datagram is dropped
  double duplicate = 0;  // chance that it goes out twice
  double reorder = 0;    // chance that it is held back and sent after the next one
  // A held datagram goes out at the latest this long after it was held, so
  // a side that falls silent does not turn a reorder into a loss.
  std::int32_t max_hold_ms = 40;
};

enum class Fate { kSent, kDropped, kDuplicated, kHeld };

using Match = std::function<bool(const std::uint8_t* bytes, std::size_t length)>;

// match_first_byte: datagrams whose byte 0 is the given value (a packet type).
Match match_first_byte(std::uint8_t value);

class LossyTransport final : public Transport {
 public:
  struct Event {
    Fate fate;
    std::uint8_t first_byte;
    std::size_t length;
  };

  // clock times the holds: a simulated link's own clock keeps them on its
  // virtual time.
  LossyTransport(std::unique_ptr<Transport> inner, std::uint64_t seed, Impairment impairment = {},
                 Clock& clock = engine_clock());
  ~LossyTransport() override;

  // script: the next `times` datagrams that match meet `fate`.
  void script(Match match, Fate fate, int times = 1);

  bool send(const std::uint8_t* bytes, std::size_t length) override;
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) override;
  bool reliable() const override { return false; }
  const char* name() const override { return inner_->name(); }

  // events: the fate of every datagram given to send, in order.
  const std::vector<Event>& events() const { return events_; }
  std::size_t count(Fate fate) const;
  Transport& inner() { return *inner_; }

 private:
  struct Rule {
    Match match;
    Fate fate;
    int times;
  };

  Fate decide(const std::uint8_t* bytes, std::size_t length);
  double next_uniform();
  void release_held();
  void release_if_due();

  std::unique_ptr<Transport> inner_;
  std::uint64_t state_;
  Impairment impairment_;
  std::vector<Rule> rules_;
  std::vector<Event> events_;
  std::vector<std::uint8_t> held_;
  std::uint64_t held_until_ = 0;
  Clock& clock_;
};

}  // namespace qn::net::testing
