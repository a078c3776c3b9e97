// The TLS provider of the C interface: the record the core lends, and the
// engine-side stream over its callbacks that TURN-over-TLS links run on.
#include <memory>
#include <new>
#include <string>

#include "engine/ice/tls_link.h"
#include "engine/qn_api/qn_api.h"

namespace {

// ProvidedTlsStream holds its own copy of the record it was opened with, so
// that a later provider does not change an open stream.
class ProvidedTlsStream final : public qn::ice::TlsStream {
 public:
  ProvidedTlsStream(const qn_tls_provider& record, void* handle)
      : record_(record), handle_(handle) {}
  ~ProvidedTlsStream() override { close(); }

  bool send_all(const std::uint8_t* bytes, std::size_t size) override {
    if (handle_ == nullptr || record_.send == nullptr) return false;
    return record_.send(record_.ctx, handle_, bytes, static_cast<std::int32_t>(size)) != 0;
  }
  int recv_exact(std::uint8_t* buffer, std::size_t size, std::int32_t timeout_ms) override {
    if (handle_ == nullptr || record_.recv == nullptr) return -1;
    return record_.recv(record_.ctx, handle_, buffer, static_cast<std::int32_t>(size), timeout_ms);
  }
  // close hands the handle back exactly once, whether called or not.
  void close() override {
    if (handle_ == nullptr) return;
    if (record_.close != nullptr) record_.close(record_.ctx, handle_);
    handle_ = nullptr;
  }

 private:
  const qn_tls_provider record_;
  void* handle_;
};

std::int32_t callback_proxy_kind(const qn::net::ProxyConfig& proxy) {
  const bool known = proxy.kind == qn::net::kProxyHttp || proxy.kind == qn::net::kProxySocks5;
  return known && !proxy.host.empty() ? static_cast<std::int32_t>(proxy.kind) : 0;
}

qn::ice::TlsConnector provided_connector(std::shared_ptr<const qn_tls_provider> record) {
  return [record](const std::string& host, std::uint16_t port, std::int32_t timeout_ms,
                  const qn::net::ProxyConfig& proxy,
                  std::string& error) -> std::unique_ptr<qn::ice::TlsStream> {
    void* handle = record->open(record->ctx, host.c_str(), port, timeout_ms,
                                callback_proxy_kind(proxy), proxy.host.c_str(), proxy.port,
                                proxy.username.c_str(), proxy.password.c_str());
    if (handle == nullptr) {
      error = "the platform could not open a TLS connection";
      return nullptr;
    }
    std::unique_ptr<qn::ice::TlsStream> stream(new (std::nothrow)
                                                   ProvidedTlsStream(*record, handle));
    if (!stream && record->close != nullptr) record->close(record->ctx, handle);
    return stream;
  };
}

}  // namespace

extern "C" qn_status qn_set_tls_provider(const qn_tls_provider* provider) {
  if (provider == nullptr) {
    qn::ice::set_tls_connector({});
    return QN_OK;
  }
  if (provider->open == nullptr || provider->send == nullptr || provider->recv == nullptr) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  try {
    qn::ice::set_tls_connector(
        provided_connector(std::make_shared<const qn_tls_provider>(*provider)));
  } catch (const std::bad_alloc&) {
    return QN_ERR_OUT_OF_MEMORY;
  }
  return QN_OK;
}
