// One HTTP client over libcurl for one rendezvous server: fixed user agent,
// no redirects, an optional certificate pin, and a proxy from the settings
// only (the environment's proxy variables are ignored). It keeps a small
// pool of curl handles; each keeps its connections open, so a request that
// finds a handle free reuses that handle's connection to the server.
//
// perform() blocks its thread: the rendezvous client runs it on the
// runtime's blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rendezvous/deployment.h"
#include "core/settings/proxy_settings.h"
#include "core/tls/pinned.h"
#include "engine/base/result.h"

namespace ostrelid::rendezvous {

inline constexpr std::string_view kUserAgent = "Ostrelid-desktop/0.1.0";

struct HttpRequest {
  bool post = false;
  std::string url;  // query included
  std::string json_body;
  bool accept_json = true;
  std::chrono::milliseconds timeout{15000};
};

// What came back. A status outside 200 to 299 stops the reading of the body.
struct HttpReply {
  long status = 0;  // 0 when no reply head arrived
  std::string body;
  std::string error;  // the transport's failure, without the URL; empty on success
};

struct HttpConfig {
  std::optional<std::string> pin;
  std::optional<ProxySettings> proxy;
  std::chrono::milliseconds connect_timeout{10000};
  // Trusted roots in place of the system's, for servers without a pin
  // (tests); empty for the system's.
  std::string ca_file;
};

class HttpClient {
 public:
  // create: an error text for an unusable proxy, or when libcurl refuses
  // the configuration.
  static qn::Result<std::unique_ptr<HttpClient>, std::string> create(HttpConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // perform sends the request and reads the reply; thread-safe. It gives up
  // soon after *cancel turns true.
  HttpReply perform(const HttpRequest& request, const std::atomic<bool>* cancel) const;

  // connections_made: the connections opened so far (each with a full TLS
  // handshake); requests minus this is how many reused one.
  std::uint64_t connections_made() const { return connections_.load(); }

 private:
  HttpClient(HttpConfig config, std::string proxy_url);
  void* take_handle() const;
  void give_back(void* handle) const;
  int configure(void* handle) const;  // the first CURLcode that failed, or 0

  HttpConfig config_;
  std::string proxy_url_;  // empty: no proxy at all
  std::optional<tls::ClientConfig> pinned_;
  mutable std::mutex m_;
  mutable std::vector<void*> idle_;
  mutable std::atomic<std::uint64_t> connections_{0};
};

// proxy_url: the proxy's URL, after its host has been checked as a host
// name or address; the error names what is wrong.
qn::Result<std::string, std::string> proxy_url(const ProxySettings& proxy);

// form_encode: application/x-www-form-urlencoded ("+" for space, %XX for
// everything but letters, digits and "*-._").
std::string form_encode(std::string_view text);

// without_url: the text with every occurrence of url (and of url without
// its query) removed.
std::string without_url(std::string text, std::string_view url);

}  // namespace ostrelid::rendezvous
