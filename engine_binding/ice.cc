/*
 * Wraps one engine ICE agent, from setup through gathering and checking to the selected pair.
 * Texts are first made into C arguments, and one that cannot be is refused without reaching the
 * engine. gather lends the engine a callback for its own duration and passes each candidate on
 * with the local credentials. Remote credentials and candidates go in through their own setters,
 * and check reports whether a pair was found or an error occurred.
 */
#include "engine_binding/ice.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::ice {
namespace {

Result<void, Error> status(qn_status s) {
  if (s != QN_OK) return fail(Error(s));
  return {};
}

Result<void, Error> refused() { return fail(Error(QN_ERR_INVALID_ARGUMENT)); }

// A failing getter gives an empty text, so callers such as selected cannot report why.
std::string read_text(const qn_ice* handle,
                      std::int32_t (*getter)(const qn_ice*, char*, std::int32_t)) {
  return text::read_c_string([&](char* b, std::int32_t c) { return getter(handle, b, c); })
      .value_or(std::string());
}

// Both pointers are borrowed: the context lives on gather's stack and is valid only while gather
// runs.
struct GatherContext {
  const qn_ice* handle;
  const std::function<void(const Gathered&)>* callback;
};

// The engine calls this with the GatherContext that gather installed as user.
void on_line(void* user, const char* line) {
  auto* context = static_cast<GatherContext*>(user);
  const std::string_view text(line);
  // A line that is not valid UTF-8 is dropped without notice to the caller.
  if (!text::utf8_valid(text)) return;
  Gathered g;
  // The credentials are read again for each line, so every Gathered can be used on its own.
  g.ufrag = read_text(context->handle, &qn_ice_local_ufrag);
  g.password = read_text(context->handle, &qn_ice_local_password);
  g.candidate = text;
  (*context->callback)(g);
}

}  // namespace

// Parts of a millisecond are cut off, so 999999 ns gives 0, and a negative duration also gives 0.
std::int32_t to_timeout_ms(std::chrono::nanoseconds duration) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  const std::int64_t seconds = ns / 1000000000;
  const std::int64_t sub_ms = (ns % 1000000000) / 1000000;
  // The limit is tested before the sum is formed. 2147483 s and 647 ms give exactly the largest
  // 32-bit value; with 648 ms the quotient drops to 2147482 and the result is held at that
  // maximum.
  if (seconds > (kMax - sub_ms) / 1000) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(seconds * 1000 + sub_ms);
}

Result<Ice, Error> Ice::create() {
  qn_ice* handle = nullptr;
  const qn_status s = qn_ice_new(&handle);
  if (s != QN_OK) return fail(Error(s));
  return Ice(handle);
}

Ice::Ice(Ice&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Ice& Ice::operator=(Ice&& other) noexcept {
  if (this != &other) {
    // The handle held until now is freed before it is replaced, or it would leak.
    qn_ice_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Ice::~Ice() { qn_ice_free(handle_); }

Result<void, Error> Ice::set_servers(std::string_view text) {
  const auto arg = text::c_argument(text);
  return arg ? status(qn_ice_set_servers(handle_, arg->c_str())) : refused();
}

Result<void, Error> Ice::set_servers_ex(std::string_view text) {
  const auto arg = text::c_argument(text);
  return arg ? status(qn_ice_set_servers_ex(handle_, arg->c_str())) : refused();
}

Result<void, Error> Ice::set_turn_credentials(std::string_view username,
                                              std::string_view password) {
  const auto u = text::c_argument(username);
  const auto p = text::c_argument(password);
  // Both texts must be usable before the engine sees either, so a refusal leaves the agent's
  // credentials as they were.
  if (!u || !p) return refused();
  return status(qn_ice_set_turn_credentials(handle_, u->c_str(), p->c_str()));
}

Result<void, Error> Ice::set_proxy(std::int32_t kind, std::string_view host, std::uint16_t port,
                                   std::string_view username, std::string_view password) {
  const auto h = text::c_argument(host);
  const auto u = text::c_argument(username);
  const auto p = text::c_argument(password);
  if (!h || !u || !p) return refused();
  // The engine receives kind shifted up by one: a kind of 0 here arrives as 1.
  return status(qn_ice_set_proxy(handle_, kind + 1, h->c_str(), port, u->c_str(), p->c_str()));
}

Result<void, Error> Ice::set_controlling(bool controlling) {
  return status(qn_ice_set_controlling(handle_, controlling ? 1 : 0));
}

Result<void, Error> Ice::set_relay_only(bool relay_only) {
  return status(qn_ice_set_relay_only(handle_, relay_only ? 1 : 0));
}

Result<void, Error> Ice::gather(std::chrono::nanoseconds timeout,
                                const std::function<void(const Gathered&)>& on_candidate) {
  // The engine gets pointers to this local context and to on_candidate, so the callback must be
  // removed before the function returns.
  GatherContext context{handle_, &on_candidate};
  const qn_status installed = qn_ice_set_candidate_callback(handle_, &on_line, &context);
  if (installed != QN_OK) return fail(Error(installed));
  const qn_status s = qn_ice_gather(handle_, to_timeout_ms(timeout));
  // The callback is removed whether gathering succeeded or failed. The status was saved first, so
  // the caller gets the outcome of the gathering and not of this call.
  qn_ice_set_candidate_callback(handle_, nullptr, nullptr);
  return status(s);
}

std::vector<std::string> Ice::candidates() const {
  std::vector<std::string> out;
  const std::int32_t n = qn_ice_candidate_count(handle_);
  // A negative status in n simply gives an empty list.
  for (std::int32_t i = 0; i < n; ++i) {
    auto line = text::read_c_string(
        [&](char* b, std::int32_t c) { return qn_ice_candidate_at(handle_, i, b, c); });
    // A candidate that cannot be read is skipped, so positions in out may differ from the engine's
    // indexes.
    if (line) out.push_back(std::move(*line));
  }
  return out;
}

std::string Ice::local_ufrag() const { return read_text(handle_, &qn_ice_local_ufrag); }

std::string Ice::local_password() const { return read_text(handle_, &qn_ice_local_password); }

Result<void, Error> Ice::set_remote_credentials(std::string_view ufrag, std::string_view password) {
  const auto u = text::c_argument(ufrag);
  const auto p = text::c_argument(password);
  if (!u || !p) return refused();
  return status(qn_ice_set_remote_credentials(handle_, u->c_str(), p->c_str()));
}

Result<void, Error> Ice::add_remote_candidate(std::string_view line) {
  const auto arg = text::c_argument(line);
  return arg ? status(qn_ice_add_remote_candidate(handle_, arg->c_str())) : refused();
}

Result<bool, Error> Ice::check(std::chrono::nanoseconds timeout) {
  const std::int32_t r = qn_ice_check(handle_, to_timeout_ms(timeout));
  // One number carries three outcomes: negative is an error, 0 is a check that ended without
  // success, and above 0 is success. Callers must therefore test the Result before the bool inside
  // it.
  if (r < 0) return fail(Error(r));
  return r > 0;
}

std::string Ice::selected() const { return read_text(handle_, &qn_ice_selected); }

bool Ice::connected() const { return qn_ice_connected(handle_) != 0; }

}  // namespace qn::ice
