/*
 * Opens TLS connections to a relay, directly or through a proxy, and wraps each in a blocking
 * stream for the engine. A RelayTls holds one SSL_CTX, whose trust settings are complete before
 * the object exists. connect checks the host, connects the socket, runs the proxy exchange if
 * there is one, names the expected server and only then starts the handshake. Guards own the
 * socket and the SSL object until a RelayStream takes over both. Socket time-outs bound single
 * reads and writes, not a whole attempt.
 */
#include "core/relay_tls/relay_tls.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/relay_tls/proxy_exchange.h"
#include "engine/crypto/random.h"
#include "engine/net/host_name.h"
#include "engine_binding/error.h"

namespace ostrelid::relay_tls {
namespace {

// After the handshake a write still may not block the engine for ever: a
// relay that stops reading gets this long.
constexpr std::chrono::milliseconds kSendBound{5000};

// Takes the oldest error in this thread's queue and drops the rest, since leftovers would mislead
// SSL_get_error after a later call.
std::string tls_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the TLS library failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A time-out of zero would mean waiting without end, so the least is 1 ms. 1500 ms becomes 1 s
  // and 500000 µs.
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout) && set_timeout(fd, SO_SNDTIMEO, timeout);
}

// connect_one: one bounded attempt; the socket comes back blocking.
qn::Result<int, IoError> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  // Non-blocking at first, so that poll can bound the connect, which otherwise would wait as long
  // as the system keeps trying.
  const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return qn::fail(from_errno("socket", errno));
  // The IoError argument is built before the body runs, so errno is read before close can change
  // it.
  auto failed = [fd](IoError e) {
    ::close(fd);
    return qn::fail(std::move(e));
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return failed(from_errno("connect", errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    // A signal starts the wait again with the full time-out.
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return failed(IoError{IoErrorKind::timed_out, "connect: timed out"});
    // poll also reports a socket as writable when its connect failed; SO_ERROR tells the two
    // apart.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (ready < 0) return failed(from_errno("poll", errno));
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      return failed(from_errno("getsockopt", errno));
    }
    if (pending != 0) return failed(from_errno("connect", pending));
  }
  // The proxy helpers and the TLS calls expect a blocking socket and treat EAGAIN as a time-out.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failed(from_errno("fcntl", errno));
  }
  // Sends small writes at once. The result is not checked because a connection without this still
  // works, only with more delay.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// QuietPipe keeps a write to a relay that went away from raising SIGPIPE
// in the calling thread: TLS writes go through plain write calls, which
// cannot ask for MSG_NOSIGNAL. The write then fails with EPIPE.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, and the destructor must leave it
    // in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    const int saved = errno;  // the write's, for the caller to read
    if (!was_pending_) {
      // Take back a SIGPIPE that our own write raised meanwhile.
      const timespec none{0, 0};
      // The zero time-out makes this return at once when nothing is pending. It has to come before
      // the old mask is restored, which would deliver the signal.
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Closes the socket unless it was handed on.
struct FdGuard {
  // A value of -1 means there is nothing to close, which is what release leaves behind.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// SSL_set_fd does not give the socket to the SSL object, so freeing it leaves the socket open for
// the FdGuard to close.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// name_the_server sets what the handshake checks: the DNS name (sent as
// SNI too) or the address the relay's certificate must carry.
bool name_the_server(SSL* ssl, const std::string& host) {
  // Server name indication carries DNS names only, so for an address nothing is sent and the
  // certificate is matched against the address itself.
  if (qn::net::is_ip_literal(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// settle_trust_store computes what OpenSSL caches on each trusted
// certificate on its first use, so that concurrent handshakes only read it.
void settle_trust_store(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can hold revocation lists as well, and for those the certificate is null.
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // Purpose -1 tests nothing; the call is made for the caching it does on the way.
    if (cert != nullptr) X509_check_purpose(cert, -1, 0);
  }
}

qn::Result<std::shared_ptr<SSL_CTX>, std::string> client_context() {
  OPENSSL_init_ssl(0, nullptr);
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return qn::fail(tls_error_text());
  // With peer verification on and no callback, a certificate that does not verify fails the
  // handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A read that meets only protocol messages, such as session tickets, goes on to the next record
  // by itself.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

}  // namespace

// ---- RelayStream ----

RelayStream::~RelayStream() {
  // The stream owns both handles. The SSL object goes first because it still refers to the socket,
  // and the leftover received bytes are wiped since they are decrypted data.
  SSL_free(ssl_);
  ::close(fd_);
  qn::crypto::secure_zero(pending_.data(), pending_.size());
}

// After false an unknown part may have gone out, so the caller cannot simply send the bytes again
// on this stream.
bool RelayStream::send_all(std::span<const std::uint8_t> bytes) {
  const QuietPipe quiet;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // SSL_write takes an int, so large spans go in pieces of at most 1 MiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    // SSL_get_error looks at the thread's error queue, and errno is tested below, so both must
    // hold nothing from earlier calls.
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, bytes.data() + sent, chunk);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    // After an interruption sent is unchanged, so the loop repeats the write with the same pointer
    // and length, as OpenSSL requires. A send time-out is not an interruption and gives false.
    const bool interrupted = errno == EINTR && (e == SSL_ERROR_WANT_WRITE ||
                                                e == SSL_ERROR_WANT_READ || e == SSL_ERROR_SYSCALL);
    if (!interrupted) return false;
  }
  return true;
}

// Fills the whole buffer or leaves it untouched. If 60 of 100 bytes arrive before the time-out,
// they wait in pending_ and the next call for 100 reads only 40. The time-out counts anew for each
// read on the socket.
qn::tls::RecvOutcome RelayStream::recv_exact(std::span<std::uint8_t> buffer,
                                             std::chrono::milliseconds timeout) {
  using qn::tls::RecvOutcome;
  if (pending_.size() < buffer.size() && !set_timeout(fd_, SO_RCVTIMEO, timeout)) {
    return RecvOutcome::failed;
  }
  while (pending_.size() < buffer.size()) {
    std::uint8_t chunk[2048];
    // Never asks for more than is missing: a buffer of 5000 is read as at most 2048, 2048 and 904.
    const int want = static_cast<int>(std::min(sizeof chunk, buffer.size() - pending_.size()));
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, chunk, want);
    if (n > 0) {
      pending_.insert(pending_.end(), chunk, chunk + n);
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    const int saved = errno;
    if (saved == EINTR && e != SSL_ERROR_SSL && e != SSL_ERROR_ZERO_RETURN) continue;
    const bool ran_out = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                         (e == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK));
    // Bytes already taken stay in pending_ for the next call.
    return ran_out ? RecvOutcome::timed_out : RecvOutcome::failed;
  }
  std::copy_n(pending_.begin(), buffer.size(), buffer.begin());
  // Something can remain here when an earlier, longer request timed out and this one is shorter.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(buffer.size()));
  return RecvOutcome::done;
}

// ---- RelayTls ----

qn::Result<RelayTls, std::string> RelayTls::platform() {
  auto ctx = client_context();
  if (!ctx) return qn::fail(ctx.error());
  if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) return qn::fail(tls_error_text());
  // Must happen before the context is shared with connections that may run at the same time.
  settle_trust_store(ctx->get());
  return RelayTls(std::move(*ctx));
}

// Only the certificates in this file are trusted, since the system's default paths are not loaded
// here.
qn::Result<RelayTls, std::string> RelayTls::with_trust_file(const std::string& pem_path) {
  auto ctx = client_context();
  if (!ctx) return qn::fail(ctx.error());
  if (SSL_CTX_load_verify_locations(ctx->get(), pem_path.c_str(), nullptr) != 1) {
    return qn::fail(tls_error_text());
  }
  settle_trust_store(ctx->get());
  return RelayTls(std::move(*ctx));
}

qn::Result<void, std::string> RelayTls::install() {
  auto connector = platform();
  if (!connector) return qn::fail(connector.error());
  auto installed = qn::tls::set_tls_provider(std::move(*connector));
  if (!installed) return qn::fail(installed.error().text());
  return {};
}

// The reason for a failure is lost here and the caller sees just null; connect returns it.
std::unique_ptr<qn::tls::TlsStream> RelayTls::open(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    const std::optional<qn::tls::Proxy>& proxy) const {
  auto stream = connect(host, port, timeout, proxy);
  if (!stream) return nullptr;
  return std::move(*stream);
}

qn::Result<std::unique_ptr<RelayStream>, IoError> RelayTls::connect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    const std::optional<qn::tls::Proxy>& proxy) const {
  // Checked first: the host also goes into the proxy's request.
  if (!qn::net::is_host_name_or_address(host)) {
    return qn::fail(IoError{IoErrorKind::invalid_input, "not a host name"});
  }
  // With a proxy only the proxy's name is looked up here; the relay's name is passed on for the
  // proxy to resolve.
  auto tcp =
      proxy ? connect_tcp(proxy->host, proxy->port, timeout) : connect_tcp(host, port, timeout);
  if (!tcp) return qn::fail(tcp.error());
  FdGuard fd{*tcp};
  // Set before the proxy exchange, whose reads and writes rely on them to end.
  if (!set_timeouts(fd.fd, timeout)) return qn::fail(from_errno("setsockopt", errno));
  if (proxy) {
    const Done tunnel = proxy->kind == qn::tls::ProxyKind::HttpConnect
                            ? http_connect(fd.fd, host, port, *proxy)
                            : socks5_connect(fd.fd, host, port, *proxy);
    if (!tunnel) return qn::fail(tunnel.error());
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.fd) != 1) {
    return qn::fail(IoError{IoErrorKind::tls, tls_error_text()});
  }
  if (!name_the_server(ssl.get(), host)) {
    return qn::fail(IoError{IoErrorKind::invalid_input, "not a host name"});
  }
  ERR_clear_error();
  errno = 0;
  // The signal is held back for the handshake alone. The guard's destructor puts errno back, so
  // the checks below still see the handshake's value.
  const int r = [&] {
    const QuietPipe quiet;
    return SSL_connect(ssl.get());
  }();
  if (r != 1) {
    const int e = SSL_get_error(ssl.get(), r);
    const long verify = SSL_get_verify_result(ssl.get());
    // Looked at first because the reason a certificate failed says more than the library's general
    // error.
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return qn::fail(IoError{IoErrorKind::tls, std::string("certificate verify failed: ") +
                                                    X509_verify_cert_error_string(verify)});
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) return qn::fail(from_errno("handshake", errno));
    // No errno here means that the other side ended the connection without a system error.
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      return qn::fail(IoError{IoErrorKind::unexpected_eof, "the relay closed the handshake"});
    }
    return qn::fail(IoError{IoErrorKind::tls, tls_error_text()});
  }
  // Replaces the caller's time-out for writes; the one for reads is set by recv_exact.
  if (!set_timeout(fd.fd, SO_SNDTIMEO, kSendBound)) {
    return qn::fail(from_errno("setsockopt", errno));
  }
  // Both guards let go here, and from now on the stream's destructor frees the two.
  return std::make_unique<RelayStream>(fd.release(), ssl.release());
}

// Tries the addresses in the order the resolver gives them and returns the first that connects.
// Each gets the full time-out, so three silent addresses at 5 s take 15 s, besides the lookup.
qn::Result<int, IoError> connect_tcp(const std::string& host, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (r != 0) {
    return qn::fail(IoError{IoErrorKind::not_found, std::string("resolve: ") + gai_strerror(r)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  std::optional<IoError> last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai, timeout);
    if (fd) return *fd;
    last = fd.error();
  }
  if (!last) return qn::fail(IoError{IoErrorKind::not_found, "no address"});
  // When all addresses fail, the error of the last one tried is reported.
  return qn::fail(*last);
}

}  // namespace ostrelid::relay_tls
