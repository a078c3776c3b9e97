/*
 * Sends https requests through a libcurl that is loaded at run time, and holds the text helpers
 * for proxy URLs, form encoding and error texts. create() loads the library, checks the proxy and
 * configures a probe handle, which then becomes the first one in the pool. perform() takes a
 * handle from the pool or makes one, configures it, runs the transfer with take_body and
 * check_cancel as callbacks, and gives the handle back. Threads share the pool under m_ and an
 * atomic count of connections. Calls into libcurl go through the table, so global_init() has to
 * succeed first, which create() ensures.
 */
#include "core/rendezvous/http_client.h"

// The calls go through a table of pointers, which the type-checking
// macros around the option setters would not reach.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <mutex>

#include "engine/base/loaded_library.h"
#include "engine/net/host_name.h"

namespace ostrelid::rendezvous {
namespace {

// This limits the handles kept, not the requests in flight: with ten requests at once, ten handles
// exist, and the last two given back are closed along with their connections.
constexpr std::size_t kIdleHandles = 8;

// libcurl is loaded when the first client is made: its chain of protocol
// and directory libraries cost every start of the program over ten
// milliseconds of loading before main. The soname has been 4 since 2006.
#define OSTRELID_CURL_CALLS(X)                                                              \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)            \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_perform) X(curl_easy_strerror)      \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_set) X(curl_url_cleanup) \
  X(curl_url_strerror)

// The same list declares the pointers here and looks them up in global_init(), so a further
// libcurl function needs only a new X entry.
struct Curl {
  OSTRELID_CURL_CALLS(QN_LOADED_MEMBER)
};

// Written only while global_init() runs its initialiser; after that it is only read, which needs
// no lock.
Curl table;

// Loads and initialises libcurl once; the text of what failed, if it did.
const std::string& global_init() {
  // The static makes concurrent first callers wait for one load. A failure is remembered too:
  // later calls return the same text without trying again.
  static const std::string error = [] {
    tls::install_provider();
    qn::base::LoadedLibraries libs{"libcurl.so.4"};
#define OSTRELID_CURL_FIND(name) QN_LOADED_FIND_IN(libs, table, name)
    OSTRELID_CURL_CALLS(OSTRELID_CURL_FIND)
#undef OSTRELID_CURL_FIND
    if (libs.ok()) table.curl_global_init(CURL_GLOBAL_DEFAULT);
    return libs.error();
  }();
  return error;
}

// Only reached after global_init succeeded.
const Curl& lib() { return table; }

// libcurl calls this while it sets up TLS for a new connection, before the handshake. The config
// argument is the address of the client's pinned_, so the client must outlive the transfer.
CURLcode apply_pin(CURL*, void* ssl_ctx, void* config) {
  static_cast<const tls::ClientConfig*>(config)->apply(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// The write callback gets only one pointer, so the handle travels with the body to let it ask for
// the status.
struct Sink {
  CURL* handle;
  std::string body;
};

// A reply whose status is not a success keeps no body: reading stops there.
std::size_t take_body(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  long status = 0;
  lib().curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  // Taking fewer bytes than offered makes libcurl end the transfer with a write error. A 404 with
  // a body therefore comes back with both its status and an error text, and readers must look at
  // the status first.
  if (status < 200 || status > 299) return 0;
  sink->body.append(data, size * n);
  return size * n;
}

int check_cancel(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(arg);
  // A non-zero result aborts the transfer. A null flag means that the request cannot be cancelled.
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

// Each option is checked: an option this libcurl lacks (pinning needs its
// OpenSSL build) must fail creation, never weaken a request.
template <class V>
bool set(CURL* h, CURLoption option, V value, CURLcode& first_error) {
  const CURLcode rc = lib().curl_easy_setopt(h, option, value);
  // Later options are still tried after a failure, but the first error is the one reported.
  if (rc != CURLE_OK && first_error == CURLE_OK) first_error = rc;
  return rc == CURLE_OK;
}

}  // namespace

qn::Result<std::string, std::string> proxy_url(const ProxySettings& proxy) {
  std::string host = proxy.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) host.clear();  // brackets are for IPv6 only
  }
  if (!qn::net::is_host_name_or_address(host)) {
    return qn::fail(std::string("the proxy host is not a host name or address"));
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // With socks5h the proxy resolves the server's name, so no local lookup of it takes place.
  return std::string(proxy.socks5 ? "socks5h://" : "http://") + host + ":" +
         std::to_string(proxy.port);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A literal "+" is 0x2B and becomes "%2B"; sent as it is, it would be read back as a space.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string without_url(std::string text, std::string_view url) {
  auto erase_all = [&text](std::string_view what) {
    // An empty search text is found at every position, so the loop below would never end.
    if (what.empty()) return;
    // The search resumes at the same index, because the text after the erased part has moved down
    // to it.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
      text.erase(at, what.size());
    }
  };
  // The full URL goes first. If the shorter form were removed first, the query would stay behind
  // in the text, and it can carry a fingerprint and a signature.
  erase_all(url);
  erase_all(url.substr(0, url.find('?')));
  return text;
}

qn::Result<std::unique_ptr<HttpClient>, std::string> HttpClient::create(HttpConfig config) {
  if (const std::string& missing = global_init(); !missing.empty()) return qn::fail(missing);
  std::string proxy;
  if (config.proxy) {
    auto url = proxy_url(*config.proxy);
    if (!url) return qn::fail(url.error());
    // libcurl's own parser tries the URL, and only its verdict is used. The flag admits schemes
    // that the parser does not support for transfers, as socks5h is for a proxy only.
    CURLU* parsed = lib().curl_url();
    const CURLUcode rc =
        lib().curl_url_set(parsed, CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME);
    lib().curl_url_cleanup(parsed);
    if (rc != CURLUE_OK) return qn::fail(std::string(lib().curl_url_strerror(rc)));
    proxy = std::move(*url);
  }
  std::unique_ptr<HttpClient> client(new HttpClient(std::move(config), std::move(proxy)));
  // One handle configured now shows whether libcurl takes every option.
  CURL* probe = lib().curl_easy_init();
  if (probe == nullptr) return qn::fail(std::string("the HTTP client could not be made"));
  const auto error = static_cast<CURLcode>(client->configure(probe));
  if (error != CURLE_OK) {
    lib().curl_easy_cleanup(probe);
    return qn::fail(std::string(lib().curl_easy_strerror(error)));
  }
  // The probe is reset and pooled, so the first request finds a handle ready.
  client->give_back(probe);
  return client;
}

HttpClient::HttpClient(HttpConfig config, std::string proxy_url)
    : config_(std::move(config)), proxy_url_(std::move(proxy_url)) {
  // Reads config_, since the parameter has already been moved from. configure() later gives
  // libcurl the address of pinned_, which stays valid because the client cannot be copied or
  // moved.
  if (config_.pin) pinned_ = tls::pinned_config(*config_.pin);
}

// Only idle handles are freed here; one lent to a running perform() is not in the list. The client
// must therefore outlive its requests, which Rendezvous::exchange ensures by holding a shared
// pointer.
HttpClient::~HttpClient() {
  for (void* h : idle_) lib().curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take_handle() const {
  {
    std::lock_guard lock(m_);
    if (!idle_.empty()) {
      // The handle given back last goes out first, as its connection is the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return lib().curl_easy_init();
}

void HttpClient::give_back(void* handle) const {
  // The reset also drops the pointers to perform()'s locals (sink, error buffer, headers) before
  // another thread can take the handle.
  lib().curl_easy_reset(static_cast<CURL*>(handle));  // keeps its open connections
  std::lock_guard lock(m_);
  if (idle_.size() < kIdleHandles) {
    idle_.push_back(handle);
  } else {
    lib().curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

// Runs for every request, because give_back() resets all options. With redirects off, a 302 comes
// back as a plain status and no other address is contacted.
int HttpClient::configure(void* handle) const {
  CURL* h = static_cast<CURL*>(handle);
  CURLcode error = CURLE_OK;
  set(h, CURLOPT_USERAGENT, kUserAgent.data(), error);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()), error);
  set(h, CURLOPT_FOLLOWLOCATION, 0L, error);
  set(h, CURLOPT_NOSIGNAL, 1L, error);
  set(h, CURLOPT_PROTOCOLS_STR, "https", error);
  // "" is no proxy at all, whatever the environment says; NOPROXY "" keeps
  // the environment's exceptions from bypassing the settings' proxy.
  set(h, CURLOPT_PROXY, proxy_url_.c_str(), error);
  set(h, CURLOPT_NOPROXY, "", error);
  // Basic here also stands for user name and password in SOCKS5. Without a user name, only the
  // SOCKS5 method without authentication is allowed.
  if (config_.proxy && !config_.proxy->username.empty()) {
    set(h, CURLOPT_PROXYUSERNAME, config_.proxy->username.c_str(), error);
    set(h, CURLOPT_PROXYPASSWORD, config_.proxy->password.c_str(), error);
    set(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC), error);
    set(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC), error);
  } else {
    set(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE), error);
  }
  // A pin takes precedence over ca_file; with neither, libcurl's default roots apply. CAPATH is
  // cleared along with CAINFO so that a default directory adds no further roots to the given file.
  if (pinned_) {
    // The pin is the only check, made on every new connection: curl's own
    // chain and name checks are off, and no session is resumed (a resumed
    // handshake shows no certificate to check).
    set(h, CURLOPT_SSL_VERIFYPEER, 0L, error);
    set(h, CURLOPT_SSL_VERIFYHOST, 0L, error);
    set(h, CURLOPT_SSL_SESSIONID_CACHE, 0L, error);
    set(h, CURLOPT_SSL_CTX_FUNCTION, apply_pin, error);
    set(h, CURLOPT_SSL_CTX_DATA, const_cast<tls::ClientConfig*>(&*pinned_), error);
  } else if (!config_.ca_file.empty()) {
    set(h, CURLOPT_CAINFO, config_.ca_file.c_str(), error);
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr), error);
  }
  return error;
}

HttpReply HttpClient::perform(const HttpRequest& request, const std::atomic<bool>* cancel) const {
  HttpReply reply;
  if (!https_base(request.url)) {
    reply.error = kNotHttps;
    return reply;
  }
  CURL* h = static_cast<CURL*>(take_handle());
  if (h == nullptr) {
    reply.error = "the HTTP client could not be made";
    return reply;
  }
  if (const int rc = configure(h); rc != CURLE_OK) {
    reply.error = lib().curl_easy_strerror(static_cast<CURLcode>(rc));
    give_back(h);
    return reply;
  }
  // libcurl keeps only pointers to the sink, the error buffer, the header list and the POST body,
  // so all of them must stay in place until the transfer is over.
  Sink sink{h, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (request.accept_json) headers = lib().curl_slist_append(headers, "Accept: application/json");
  if (request.post) {
    headers = lib().curl_slist_append(headers, "Content-Type: application/json");
    headers = lib().curl_slist_append(headers, "Expect:");  // the body goes at once
    // The explicit size stops libcurl from measuring the body as a C string, which would cut it at
    // a null byte.
    lib().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body.size()));
    lib().curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body.data());
  } else {
    lib().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  lib().curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  lib().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  lib().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  lib().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
  lib().curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // libcurl calls the progress callback only while NOPROGRESS is 0; without this line the cancel
  // flag would never be looked at.
  lib().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
  lib().curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel);

  const CURLcode rc = lib().curl_easy_perform(h);
  // Read even after a failure: a refused body ends in an error, yet its status is what the caller
  // needs.
  lib().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  long connects = 0;
  lib().curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  // The count is for this transfer alone and is 0 when an open connection was reused.
  if (connects > 0) connections_.fetch_add(static_cast<std::uint64_t>(connects));
  if (rc != CURLE_OK) {
    reply.error =
        without_url(error_text[0] != '\0' ? error_text : lib().curl_easy_strerror(rc), request.url);
  }
  reply.body = std::move(sink.body);
  // The reset inside comes before the list is freed, so the handle never points at freed headers.
  give_back(h);
  lib().curl_slist_free_all(headers);
  return reply;
}

}  // namespace ostrelid::rendezvous
