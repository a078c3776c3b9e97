// The ICE functions of the C interface: configure a handle, gather (telling
// the caller of each candidate as it is found), take the peer's credentials
// and candidate lines, run checks and describe the selected pair.
#include <memory>
#include <new>
#include <string>

#include "engine/ice/candidate.h"
#include "engine/net/socket.h"
#include "engine/qn_api/ice_handle.h"
#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

namespace {

// The gathering time a new handle starts with; a positive timeout in qn_ice_gather replaces it.
constexpr std::int32_t kDefaultBudgetMs = 4000;

// The shared body of both server setters, which differ only in the function that turns the text
// into a server list.
qn_status set_servers(qn_ice* ice, const char* text,
                      qn::ice::IceConfig (*merge)(std::string_view)) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // The settings are handed to the agent when gathering runs, so once it has succeeded a change is
  // refused instead of being accepted with no effect.
  if (ice->gathered) return QN_ERR_STATE;
  // Null or empty text keeps the present servers and counts as success, so a caller whose list
  // came back empty still has the bootstrap servers of a new handle.
  if (text == nullptr || *text == '\0') return QN_OK;
  return qn::api::guarded([&] {
    // Merge sees only this text, so a second call replaces the list set by the first and does not
    // add to it.
    ice->config.servers = merge(text);
    return QN_OK;
  });
}

}  // namespace

extern "C" {

qn_status qn_ice_new(qn_ice** out) {
  if (out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!qn::net::ensure_network()) return QN_ERR_NETWORK;
  return qn::api::guarded([&] {
    // Owned here until release, so an exception while the agent or the config is set up frees the
    // handle and leaves *out null.
    auto handle = std::make_unique<qn_ice>();
    handle->agent = std::make_shared<qn::ice::IceAgent>();
    handle->config.servers = qn::ice::IceConfig::bootstrap();
    handle->config.timeout_ms = kDefaultBudgetMs;
    *out = handle.release();
    return QN_OK;
  });
}

void qn_ice_free(qn_ice* ice) { delete ice; }

qn_status qn_ice_set_servers(qn_ice* ice, const char* text) {
  return set_servers(ice, text, &qn::ice::IceConfig::merge_fetched);
}

qn_status qn_ice_set_servers_ex(qn_ice* ice, const char* text) {
  return set_servers(ice, text, &qn::ice::IceConfig::merge_fetched_ex);
}

qn_status qn_ice_set_turn_credentials(qn_ice* ice, const char* username, const char* password) {
  // Both strings are required; null is not a way to clear one of them.
  if (ice == nullptr || username == nullptr || password == nullptr) return QN_ERR_INVALID_ARGUMENT;
  if (ice->gathered) return QN_ERR_STATE;
  return qn::api::guarded([&] {
    ice->config.turn_username = username;
    ice->config.turn_password = password;
    return QN_OK;
  });
}

qn_status qn_ice_set_proxy(qn_ice* ice, int32_t kind, const char* host, uint32_t port,
                           const char* username, const char* password) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  if (ice->gathered) return QN_ERR_STATE;
  // Kind 0 removes the proxy, and the other arguments are not looked at.
  if (kind == 0) {
    ice->config.proxy = qn::net::ProxyConfig{};
    return QN_OK;
  }
  // Kind must be 1 for HTTP or 2 for SOCKS5. The port is tested in its low 16 bits, the part
  // stored below: 8080 stays 8080, while 65536 becomes 0 and is refused.
  if ((kind != 1 && kind != 2) || host == nullptr || *host == '\0' || (port & 0xFFFF) == 0) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  return qn::api::guarded([&] {
    // Built aside and moved in last, so running out of memory while the strings are copied leaves
    // the former proxy whole.
    qn::net::ProxyConfig proxy;
    proxy.kind = kind == 1 ? qn::net::kProxyHttp : qn::net::kProxySocks5;
    proxy.host = host;
    proxy.port = static_cast<std::uint16_t>(port & 0xFFFF);
    // Null credentials are stored as empty text, so a proxy without a login needs none.
    proxy.username = username != nullptr ? username : "";
    proxy.password = password != nullptr ? password : "";
    ice->config.proxy = std::move(proxy);
    return QN_OK;
  });
}

qn_status qn_ice_set_controlling(qn_ice* ice, int32_t controlling) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  if (ice->gathered) return QN_ERR_STATE;
  // This sets the role for ICE alone; qn_call_over_ice takes its own controlling argument and does
  // not read this one.
  ice->config.controlling = controlling != 0;
  return QN_OK;
}

qn_status qn_ice_set_relay_only(qn_ice* ice, int32_t relay_only) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  if (ice->gathered) return QN_ERR_STATE;
  ice->config.relay_only = relay_only != 0;
  return QN_OK;
}

qn_status qn_ice_set_candidate_callback(qn_ice* ice, qn_ice_candidate_fn callback, void* user) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // Removing the callback is allowed at any time, unlike setting one, which would have no effect
  // after gathering. The user pointer goes with it, so the handle keeps no reference to the
  // caller's data.
  if (callback == nullptr) {
    ice->callback = nullptr;
    ice->callback_user = nullptr;
    return QN_OK;
  }
  if (ice->gathered) return QN_ERR_STATE;
  ice->callback = callback;
  ice->callback_user = user;
  return QN_OK;
}

// Succeeds once per handle. After a failure gathered stays false, so the settings can still be
// changed and this function called again.
qn_status qn_ice_gather(qn_ice* ice, int32_t timeout_ms) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  if (ice->gathered) return QN_ERR_STATE;
  // Zero or a negative value keeps the stored budget. A positive one is written to the config, so
  // it also holds for a later attempt that passes 0.
  if (timeout_ms > 0) ice->config.timeout_ms = timeout_ms;
  try {
    // The lambda holds the bare handle pointer, so it is taken out of the config on both ways out,
    // after gather returns and in the catch block.
    ice->config.on_candidate = [ice](const qn::ice::Candidate& candidate) {
      // Tested for each candidate, so a callback that removes itself while gathering gets no
      // further lines.
      if (ice->callback != nullptr) {
        // The line is a temporary that ends with this statement; a callback that needs it later
        // must copy it.
        ice->callback(ice->callback_user, candidate.to_string().c_str());
      }
    };
    std::string error;  // the reason does not cross the interface
    const bool ok = ice->agent->gather(ice->config, error);
    ice->config.on_candidate = nullptr;
    if (!ok) return QN_ERR_NETWORK;
    ice->gathered = true;
    return QN_OK;
  } catch (...) {
    ice->config.on_candidate = nullptr;
    return QN_ERR_NETWORK;
  }
}

int32_t qn_ice_local_ufrag(const qn_ice* ice, char* buffer, int32_t capacity) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // Made at the start of gathering, so the candidate callback can read it.
  return qn::api::write_text(ice->agent->local_ufrag(), buffer, capacity);
}

int32_t qn_ice_local_password(const qn_ice* ice, char* buffer, int32_t capacity) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::write_text(ice->agent->local_password(), buffer, capacity);
}

int32_t qn_ice_candidate_count(const qn_ice* ice) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return static_cast<std::int32_t>(ice->agent->local_candidates().size());
}

int32_t qn_ice_candidate_at(const qn_ice* ice, int32_t index, char* buffer, int32_t capacity) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  const auto& candidates = ice->agent->local_candidates();
  // Valid indexes run from 0 to one less than qn_ice_candidate_count.
  if (index < 0 || static_cast<std::size_t>(index) >= candidates.size()) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  return qn::api::guarded([&] {
    return qn::api::write_text(candidates[static_cast<std::size_t>(index)].to_string(), buffer,
                               capacity);
  });
}

// There is no test of gathered here or in qn_ice_add_remote_candidate, so this interface accepts
// the peer's details before or after local gathering.
qn_status qn_ice_set_remote_credentials(qn_ice* ice, const char* ufrag, const char* password) {
  if (ice == nullptr || ufrag == nullptr || password == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::guarded([&] {
    ice->agent->set_remote_credentials(ufrag, password);
    return QN_OK;
  });
}

qn_status qn_ice_add_remote_candidate(qn_ice* ice, const char* line) {
  if (ice == nullptr || line == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::guarded([&] {
    qn::ice::Candidate candidate;
    // A line that cannot be parsed and a candidate the agent turns down give the same code.
    if (!qn::ice::Candidate::parse(line, candidate)) return QN_ERR_INVALID_ARGUMENT;
    return ice->agent->add_remote_candidate(candidate) ? QN_OK : QN_ERR_INVALID_ARGUMENT;
  });
}

int32_t qn_ice_check(qn_ice* ice, int32_t timeout_ms) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // Checks pair local candidates with remote ones, so gathering must have succeeded first.
  if (!ice->gathered) return QN_ERR_STATE;
  try {
    // The result has three outcomes: 1 when the checks succeed, 0 when they do not, and a negative
    // code for a wrong state or an internal failure.
    return ice->agent->check(timeout_ms) ? 1 : 0;
  } catch (...) {
    return QN_ERR_NETWORK;
  }
}

int32_t qn_ice_connected(const qn_ice* ice) {
  return ice != nullptr && ice->agent->connected() ? 1 : 0;
}

int32_t qn_ice_selected(const qn_ice* ice, char* buffer, int32_t capacity) {
  if (ice == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::guarded(
      [&] { return qn::api::write_text(ice->agent->selected_description(), buffer, capacity); });
}

}  // extern "C"
