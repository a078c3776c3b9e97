// The rendezvous servers of the whole process: the newest verified signed
// list over the built-in floor, its cache file "fleet.json" in the data
// directory, which servers failed lately, and when the list is fetched
// again. Made once when the core stack comes up and shared; every operation
// is short, thread-safe and never waits on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fleet/fleet.h"
#include "engine/base/result.h"
#include "engine/net/clock.h"

namespace ostrelid::fleet {

// The time source of Endpoints: a monotonic clock whose differences count,
// and the wall clock in milliseconds since 1970.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t mono_ms() = 0;
  virtual std::uint64_t wall_ms() = 0;
};

// SystemClock: monotonic time since it was made; the system's wall time,
// 0 before 1970.
class SystemClock final : public Clock {
 public:
  static std::shared_ptr<Clock> make();
  std::uint64_t mono_ms() override;
  std::uint64_t wall_ms() override;

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// VirtualFleetClock, for tests: the monotonic time of a virtual clock (the
// runtime's), and a wall clock that moves with it from a start the test
// sets and may move on its own.
class VirtualFleetClock final : public Clock {
 public:
  VirtualFleetClock(qn::net::Clock& mono, std::uint64_t wall_start_ms);
  std::uint64_t mono_ms() override { return mono_.now_ms(); }
  std::uint64_t wall_ms() override;
  // shift_wall moves only the wall clock (a clock set by hand, a sleep).
  void shift_wall(std::int64_t ms);

 private:
  qn::net::Clock& mono_;
  const std::uint64_t mono_start_;
  std::int64_t wall_offset_;
  std::mutex m_;
};

// What the servers' list is checked with; the deployment's key unless a
// caller gives another (tests, private deployments).
struct EndpointsOptions {
  std::string key;  // base64 SubjectPublicKeyInfo; empty: the deployment's
};

class Endpoints {
 public:
  static constexpr std::uint64_t kFailureMs = 60000;
  static constexpr std::uint64_t kListAgeMs = 86400000;
  static constexpr std::uint64_t kRetryMs = 900000;

  // open: the floor of the deployment, which is never empty and holds only
  // https addresses (the deployment refuses anything else), so it cannot fail.
  static std::shared_ptr<Endpoints> open(const std::string& data_dir,
                                         std::shared_ptr<Clock> clock,
                                         EndpointsOptions options = {});
  // open_with_floor refuses an empty floor and one with an address that is
  // not https: the choice of server must never be empty, and every server
  // in it must be one that can be contacted.
  static qn::Result<std::shared_ptr<Endpoints>, std::string> open_with_floor(
      const std::string& data_dir, std::shared_ptr<Clock> clock, std::vector<Endpoint> floor,
      EndpointsOptions options = {});

  // all: every usable server in the order to try them (a fresh copy).
  std::vector<Endpoint> all();
  // current: the first of all, the server to use now.
  Endpoint current();
  // by_url: the entry of all with exactly that URL, else the current one.
  Endpoint by_url(const std::optional<std::string>& url);

  void failed(std::string_view url);
  void succeeded(std::string_view url);

  // refresh_due: true when the list should be fetched now; a true answer
  // counts as an attempt.
  bool refresh_due();
  // adopt: true when the text verified and was taken (its version is not
  // older than the held one).
  bool adopt(std::string_view envelope);
  // fetched: a list text arrived from a server just now.
  void fetched();

  std::int64_t version();

 private:
  struct State {
    std::optional<std::uint64_t> last_try;
    std::optional<std::string> envelope;
    std::optional<Manifest> manifest;
    std::map<std::string, std::uint64_t, std::less<>> failures;
    std::int64_t version = 0;
    std::uint64_t fetched_at = 0;
  };

  Endpoints(std::string path, std::vector<Endpoint> floor, std::shared_ptr<Clock> clock,
            std::string key);
  void load();
  // save writes "fleet.json" from the state; the mutex is held.
  void save();

  const std::string path_;
  const std::vector<Endpoint> floor_;
  const std::shared_ptr<Clock> clock_;
  const std::string key_;
  std::mutex m_;
  State state_;
};

}  // namespace ostrelid::fleet
