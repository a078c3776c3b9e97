/*
 * Holds the installed TLS connector in one mutex-guarded slot and builds TURN links on the streams
 * it opens. Opening a link copies the connector under the lock and calls it after unlocking; the
 * resulting stream then belongs to the link, which passes StreamLink's exact reads and writes on
 * to it.
 */
#include "engine/ice/tls_link.h"

#include <mutex>
#include <new>
#include <utility>

#include "engine/ice/relay_link.h"

namespace qn::ice {
namespace {

std::mutex g_slot_mutex;
TlsConnector& slot() {
  // Built on first use, so a connector can be installed even during static initialisation.
  static TlsConnector connector;
  return connector;
}

class TurnTlsLink final : public StreamLink {
 public:
  explicit TurnTlsLink(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  ~TurnTlsLink() override {
    if (stream_) stream_->close();
  }
  const char* name() const override { return "turn/tls"; }

 protected:
  int read_exact(std::uint8_t* buf, std::size_t len, std::int32_t timeout_ms) override {
    return stream_->recv_exact(buf, len, timeout_ms);
  }
  bool write_all(const std::uint8_t* data, std::size_t len) override {
    return stream_->send_all(data, len);
  }
  bool has_stream() const override { return stream_ != nullptr; }

 private:
  std::unique_ptr<TlsStream> stream_;
};

}  // namespace

void set_tls_connector(TlsConnector connector) {
  // Declared outside the locked block: destroying a connector may run its owner's code, and a call
  // from there back into this slot would deadlock on the non-recursive mutex.
  TlsConnector previous;
  {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    previous = std::exchange(slot(), std::move(connector));
  }
  // previous is destroyed here, outside the lock.
}

bool tls_available() {
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  return static_cast<bool>(slot());
}

std::unique_ptr<net::Transport> make_turn_tls_link(const std::string& host, std::uint16_t port,
                                                   std::int32_t timeout_ms, std::string& error,
                                                   const net::ProxyConfig& proxy) {
  TlsConnector connector;
  {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    // Working on a copy keeps a slow connection from blocking other callers, and a replacement
    // made meanwhile does not affect this attempt.
    connector = slot();
  }
  if (!connector) {
    error = "no TLS provider is installed on this platform";
    return nullptr;
  }
  std::string text;
  std::unique_ptr<TlsStream> stream = connector(host, port, timeout_ms, proxy, text);
  if (!stream) {
    error = text.empty() ? "the TLS connection could not be established" : text;
    return nullptr;
  }
  std::unique_ptr<net::Transport> link(new (std::nothrow) TurnTlsLink(std::move(stream)));
  return link;
}

}  // namespace qn::ice
