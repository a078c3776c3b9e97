#include "core/relay_tls/testing/tls_server.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

namespace ostrelid::relay_tls::testing {

TlsServer::TlsServer(const std::string& cert_file, const std::string& key_file, Script script) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM);
  server_ = std::make_unique<qn::net::testing::ScriptedServer>(
      [ctx, ok = handshake_ok_, script = std::move(script)](int fd) {
        // A client that left early must not end the test process by SIGPIPE:
        // this thread's own writes then fail, and the signal dies with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // A client that goes quiet must not hold the script for ever.
        timeval five_s{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five_s, sizeof five_s);
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        *ok = SSL_accept(ssl) == 1;
        if (*ok) {
          script(ssl);
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
      });
}

void TlsServer::write(SSL* ssl, std::string_view bytes) {
  SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
}

std::string TlsServer::read_n(SSL* ssl, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace ostrelid::relay_tls::testing
