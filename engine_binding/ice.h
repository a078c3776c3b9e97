// The core's handle on the engine's ICE agent: configure, gather (each new
// candidate line handed to a callback so that it can be trickled to the
// peer), take the peer's credentials and lines, check until a pair is
// selected, then make the call over it (qn::call::Call::over_ice). One
// thread uses an Ice at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine_binding/error.h"

struct qn_ice;

namespace qn::ice {

using error::Error;

// What the gathering callback gets for each new local candidate.
struct Gathered {
  std::string ufrag;
  std::string password;
  // The candidate's line, valid during the callback only.
  std::string_view candidate;
};

// to_timeout_ms: whole milliseconds, rounded down, at most 2147483647;
// negative durations count as 0.
std::int32_t to_timeout_ms(std::chrono::nanoseconds duration);

class Ice {
 public:
  // Proxy kinds as the wrapper numbers them; the engine counts from 1.
  static constexpr std::int32_t kHttpConnect = 0;
  static constexpr std::int32_t kSocks5 = 1;

  static Result<Ice, Error> create();

  Ice(Ice&& other) noexcept;
  Ice& operator=(Ice&& other) noexcept;
  Ice(const Ice&) = delete;
  Ice& operator=(const Ice&) = delete;
  ~Ice();

  Result<void, Error> set_servers(std::string_view text);
  Result<void, Error> set_servers_ex(std::string_view text);
  Result<void, Error> set_turn_credentials(std::string_view username, std::string_view password);
  Result<void, Error> set_proxy(std::int32_t kind, std::string_view host, std::uint16_t port,
                                std::string_view username, std::string_view password);
  Result<void, Error> set_controlling(bool controlling);
  Result<void, Error> set_relay_only(bool relay_only);

  // gather calls on_candidate on this thread for each new candidate line
  // before it returns.
  Result<void, Error> gather(std::chrono::nanoseconds timeout,
                             const std::function<void(const Gathered&)>& on_candidate);
  std::vector<std::string> candidates() const;
  std::string local_ufrag() const;
  std::string local_password() const;

  Result<void, Error> set_remote_credentials(std::string_view ufrag, std::string_view password);
  Result<void, Error> add_remote_candidate(std::string_view line);
  // check: true once a pair is selected.
  Result<bool, Error> check(std::chrono::nanoseconds timeout);
  std::string selected() const;
  bool connected() const;

  qn_ice* handle() const { return handle_; }

 private:
  explicit Ice(qn_ice* handle) : handle_(handle) {}
  qn_ice* handle_ = nullptr;
};

}  // namespace qn::ice
