/*
 * Adapts C++ connectors to the engine's table of C callbacks. open turns a connector's stream into
 * a heap-allocated Tunnel whose address is the engine's handle; send and recv work on it under its
 * mutex, and close deletes it. Exceptions from a connector or stream are turned into failure
 * values in open, send and recv, so they do not unwind into the engine.
 */
#include "engine_binding/tls.h"

#include <algorithm>
#include <vector>

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::tls {
namespace {

// utf8_or_empty: the text when it is valid UTF-8, else empty.
std::string utf8_or_empty(const char* text) {
  if (text == nullptr) return "";
  std::string s(text);
  // The lossy copy equals the input only when nothing had to be replaced.
  return text::utf8_lossy(s) == s ? s : "";
}

// Connectors handed to the engine live as long as the process; this list
// keeps them reachable after a later provider replaced them.
void keep_forever(TlsConnector* connector) {
  static std::mutex mutex;
  static std::vector<TlsConnector*>* kept = new std::vector<TlsConnector*>();
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(connector);
}

}  // namespace

void* open(void* ctx, const char* host, std::uint16_t port, std::int32_t timeout_ms,
           std::int32_t proxy_kind, const char* proxy_host, std::uint16_t proxy_port,
           const char* username, const char* password) {
  if (ctx == nullptr) return nullptr;
  try {
    std::optional<Proxy> proxy;
    std::string phost = utf8_or_empty(proxy_host);
    // An incomplete proxy description is dropped and the connection is opened without one.
    if (proxy_port != 0 && (proxy_kind == 1 || proxy_kind == 2) && !phost.empty()) {
      proxy = Proxy{std::move(phost), proxy_port, utf8_or_empty(username), utf8_or_empty(password),
                    proxy_kind == 1 ? ProxyKind::HttpConnect : ProxyKind::Socks5};
    }
    const auto timeout = std::chrono::milliseconds(std::max(timeout_ms, std::int32_t{1}));
    auto* connector = static_cast<const TlsConnector*>(ctx);
    std::unique_ptr<TlsStream> stream = connector->open(utf8_or_empty(host), port, timeout, proxy);
    if (!stream) return nullptr;
    // If this allocation throws, the stream is still owned here and gets destroyed. Ownership
    // passes to the engine only at release.
    auto tunnel = std::make_unique<Tunnel>();
    tunnel->stream = std::move(stream);
    return tunnel.release();
  } catch (...) {
    return nullptr;
  }
}

int send(void* ctx, void* handle, const std::uint8_t* bytes, std::int32_t length) {
  if (handle == nullptr || bytes == nullptr || length < 0) return 0;
  auto* tunnel = static_cast<Tunnel*>(handle);
  try {
    std::lock_guard<std::mutex> lock(tunnel->mutex);
    return tunnel->stream->send_all({bytes, static_cast<std::size_t>(length)}) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int recv(void* ctx, void* handle, std::uint8_t* buffer, std::int32_t length,
         std::int32_t timeout_ms) {
  if (handle == nullptr || buffer == nullptr || length < 0) return -1;
  auto* tunnel = static_cast<Tunnel*>(handle);
  try {
    // Held for the whole wait, so a send on the same tunnel can be delayed by up to this call's
    // time-out.
    std::lock_guard<std::mutex> lock(tunnel->mutex);
    const auto timeout = std::chrono::milliseconds(std::max(timeout_ms, std::int32_t{1}));
    switch (tunnel->stream->recv_exact({buffer, static_cast<std::size_t>(length)}, timeout)) {
      case RecvOutcome::done:
        return 1;
      case RecvOutcome::timed_out:
        return 0;
      case RecvOutcome::failed:
        return -1;
    }
  } catch (...) {
  }
  // Reached when the stream threw; it counts as a failure, not as a time-out.
  return -1;
}

void close(void* ctx, void* handle) {
  // The engine closes a stream only when nothing else runs on it.
  delete static_cast<Tunnel*>(handle);
}

Result<void, error::Error> install_connector(std::unique_ptr<TlsConnector> connector) {
  // Ownership is given up before registration, so the connector stays alive even if the engine
  // refuses the provider. The pointer must have type TlsConnector* when it becomes the context,
  // because open casts it back to exactly that base.
  TlsConnector* kept = connector.release();
  keep_forever(kept);
  const qn_tls_provider record = {kept, &open, &send, &recv, &close};
  const qn_status status = qn_set_tls_provider(&record);
  if (status != QN_OK) return fail(error::Error(status));
  return {};
}

}  // namespace qn::tls
