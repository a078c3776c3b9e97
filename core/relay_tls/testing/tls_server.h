// A one-connection TLS server on 127.0.0.1 that plays a script over the
// accepted TLS session, on a thread of its own.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/net/testing/scripted_server.h"

namespace ostrelid::relay_tls::testing {

class TlsServer {
 public:
  // The script runs once the handshake is done; ssl is freed after it.
  using Script = std::function<void(SSL* ssl)>;

  TlsServer(const std::string& cert_file, const std::string& key_file, Script script);
  std::uint16_t port() const { return server_->port(); }
  void join() { server_->join(); }
  // handshake_ok: whether the last handshake completed.
  bool handshake_ok() const { return *handshake_ok_; }

  // Helpers for scripts.
  static void write(SSL* ssl, std::string_view bytes);
  static std::string read_n(SSL* ssl, std::size_t n);

 private:
  std::shared_ptr<bool> handshake_ok_ = std::make_shared<bool>(false);
  std::unique_ptr<qn::net::testing::ScriptedServer> server_;
};

}  // namespace ostrelid::relay_tls::testing
