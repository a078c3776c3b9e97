/*
 * Turns each call to the rendezvous service into an HTTP request and its reply into a typed
 * outcome. The public methods are plain functions that build and, where needed, sign the request
 * before they return, then chain two coroutines: exchange() runs HttpClient::perform() as blocking
 * work, and a reader such as directory() or envelopes() awaits the reply and interprets it. If
 * signing fails, failed() supplies the error and nothing is sent. The object must be owned by a
 * shared_ptr, because every request takes a share of it for as long as it runs.
 */
#include "core/rendezvous/rendezvous.h"

#include <malloc.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/chat/auth_cards.h"
#include "core/rendezvous/signed_texts.h"

namespace ostrelid::rendezvous {
namespace {

using nlohmann::json;

// Blocking work whose task can be aborted: the abort raises the flag that
// the request polls, so it ends soon instead of running to its time-out.
template <class F>
class CancellableBlocking : public runtime::detail::BlockingWait<F> {
 public:
  CancellableBlocking(runtime::Runtime& rt, F fn, std::shared_ptr<std::atomic<bool>> cancel)
      : runtime::detail::BlockingWait<F>(rt, std::move(fn)), cancel_(std::move(cancel)) {}
  // perform() polls this flag through libcurl's progress callback and ends the transfer with an
  // error.
  void on_abort() override { cancel_->store(true); }

 private:
  // Shared with the job, so the flag stays valid whether the waiting task or the worker ends last.
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// Bodies leave as UTF-8; a stray byte becomes U+FFFD rather than an error.
std::string dump(const json& body) {
  // -1 keeps the text on one line and false leaves non-ASCII characters unescaped. The default
  // error handler would throw on invalid UTF-8.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Wraps an error in the same task type as a real exchange, so that methods which are not
// coroutines can return it.
template <class T>
runtime::Task<Outcome<T>> failed(RendezvousError error) {
  co_return qn::fail(std::move(error));
}

// The parsed value is dropped, but the body still has to pass read(): a success status with a body
// that parse_reply() rejects is an error.
runtime::Task<Outcome<void>> only_success(runtime::Task<HttpReply> exchange) {
  const HttpReply reply = co_await std::move(exchange);
  auto body = read(reply);
  if (!body) co_return qn::fail(body.error());
  co_return Outcome<void>();
}

runtime::Task<Outcome<Directory>> directory(runtime::Task<HttpReply> exchange) {
  const HttpReply reply = co_await std::move(exchange);
  auto body = read(reply);
  if (!body) co_return qn::fail(body.error());
  co_return read_directory(*body);
}

// A mailbox read this large (a flood of items) passes through its body,
// its parsed form and the items several times over its own size.
constexpr std::size_t kLargeRead = 1 << 20;

// The server text is taken by value: exchange() holds its share of the Rendezvous only for the
// request, so a reference to base_ could be left dangling.
runtime::Task<Outcome<std::vector<Envelope>>> envelopes(runtime::Task<HttpReply> exchange,
                                                        std::string server) {
  // Declared outside the inner block so that the result outlives the reply and its parsed form.
  // Both must be freed before the trim, or their memory could not go back to the system.
  std::optional<Outcome<std::vector<Envelope>>> out;
  std::size_t size = 0;
  {
    const HttpReply reply = co_await std::move(exchange);
    // Noted now because the reply is gone when the size is compared. The limit is 1,048,576 bytes,
    // and a body of exactly that size already counts as large.
    size = reply.body.size();
    auto body = read(reply);
    if (body) {
      out.emplace(read_envelopes(*body, server));
    } else {
      out.emplace(qn::fail(body.error()));
    }
  }
  // Each read may run on another thread, whose malloc arena would keep
  // the freed memory of its largest read: after a large one, what is free
  // goes back to the system, so a flood leaves no lasting growth.
  if (size >= kLargeRead) malloc_trim(0);
  co_return std::move(*out);
}

runtime::Task<Outcome<IceServers>> ice(runtime::Task<HttpReply> exchange) {
  const HttpReply reply = co_await std::move(exchange);
  auto body = read(reply);
  if (!body) co_return qn::fail(body.error());
  co_return read_ice_servers(*body);
}

// The counterpart of read() for a body that is not parsed: the text is passed on exactly as it
// arrived. The checks keep the same order, status before transport error.
runtime::Task<Outcome<std::string>> text(runtime::Task<HttpReply> exchange) {
  HttpReply reply = co_await std::move(exchange);
  if (reply.status != 0 && (reply.status < 200 || reply.status > 299)) {
    co_return qn::fail(
        RendezvousError{RendezvousError::Status{static_cast<std::uint16_t>(reply.status)}});
  }
  if (!reply.error.empty()) co_return qn::fail(network(reply));
  co_return std::move(reply.body);
}

}  // namespace

Outcome<json> read(const HttpReply& reply) {
  // The status is tested first because HttpClient stops reading the body of a refused request,
  // which leaves an error text as well. A 404 with a body would otherwise be reported as a network
  // failure. Status 0 means that no reply head came, so the error below describes it.
  if (reply.status != 0 && (reply.status < 200 || reply.status > 299)) {
    return qn::fail(
        RendezvousError{RendezvousError::Status{static_cast<std::uint16_t>(reply.status)}});
  }
  // A success status can still come with an error, for instance when the connection breaks in
  // mid-body; the partial body is then not parsed.
  if (!reply.error.empty()) return qn::fail(network(reply));
  return parse_reply(reply.body);
}

RendezvousError network(const HttpReply& reply) {
  return RendezvousError{RendezvousError::Network{reply.error}};
}

qn::Result<std::shared_ptr<Rendezvous>, std::string> Rendezvous::create(
    runtime::Runtime& rt, std::string_view base, std::optional<std::string> pin,
    std::optional<ProxySettings> proxy, Options options) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!https_base(base)) return qn::fail(std::string(kNotHttps));
  // The options are only read here, since they are moved into the object further down.
  HttpConfig config{std::move(pin), std::move(proxy), options.timeouts.connect, options.ca_file};
  auto http = HttpClient::create(std::move(config));
  if (!http) return qn::fail(http.error());
  // The constructor is not called through make_shared, but the object must still be owned by a
  // shared_ptr before its first request, because shared_from_this() throws otherwise.
  return std::shared_ptr<Rendezvous>(
      new Rendezvous(rt, std::string(base), std::move(*http), std::move(options)));
}

Rendezvous::Rendezvous(runtime::Runtime& rt, std::string base, std::unique_ptr<HttpClient> http,
                       Options options)
    : rt_(rt), base_(std::move(base)), http_(std::move(http)), options_(std::move(options)) {}

std::string Rendezvous::url(std::string_view path) const {
  std::string out = base_;
  out += "/rtc/";
  out += path;
  return out;
}

HttpRequest Rendezvous::get_request(std::string_view path, const Query& query,
                                    std::chrono::milliseconds timeout) const {
  HttpRequest r;
  r.url = url(path);
  for (std::size_t i = 0; i < query.size(); ++i) {
    r.url += i == 0 ? "?" : "&";
    r.url += form_encode(query[i].first) + "=" + form_encode(query[i].second);
  }
  r.timeout = timeout;
  return r;
}

HttpRequest Rendezvous::post_request(std::string_view path, std::string json_body) const {
  HttpRequest r;
  r.post = true;
  r.url = url(path);
  r.json_body = std::move(json_body);
  r.timeout = options_.timeouts.request;
  return r;
}

// Builds a mailbox read that proves ownership of the fingerprint; the result is empty if the
// identity cannot sign. The signed text contains the current hour, but the query does not, so
// whoever checks the signature has to work out the hour from a clock. A request should therefore
// be signed when it is sent, not kept for later.
std::optional<HttpRequest> Rendezvous::signed_read(std::string_view path,
                                                   const qn::identity::Identity& id,
                                                   std::chrono::milliseconds timeout) const {
  const std::string uri = id.fingerprint().uri();
  const std::uint64_t hours = hours_since_epoch(std::chrono::system_clock::now());
  auto signature = id.sign(mailbox_text(options_.labels, uri, hours));
  if (!signature) return std::nullopt;
  return get_request(path, {{"fingerprint", uri}, {"signature", *signature}}, timeout);
}

// A static coroutine with self as a value parameter: its frame owns a share of the Rendezvous,
// which a member coroutine with a bare this would not.
runtime::Task<HttpReply> Rendezvous::exchange(std::shared_ptr<const Rendezvous> self,
                                              HttpRequest request) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The job holds its own shares of the object and the flag, as the worker may still be inside
  // perform() after an abort has ended the waiting task.
  auto job = [self, request = std::move(request), cancel] {
    return self->http_->perform(request, cancel.get());
  };
  co_return co_await CancellableBlocking<decltype(job)>(self->rt_, std::move(job), cancel);
}

// The view is copied into the request before the method returns, so the caller's string need not
// outlive the task.
Rendezvous::Op<Directory> Rendezvous::lookup(std::string_view peer_uri) const {
  return directory(exchange(
      shared_from_this(),
      get_request("lookup", {{"fingerprint", std::string(peer_uri)}}, options_.timeouts.request)));
}

Rendezvous::Op<void> Rendezvous::register_identity(const qn::identity::Identity& identity) const {
  const std::string uri = identity.fingerprint().uri();
  const std::uint64_t hours = hours_since_epoch(std::chrono::system_clock::now());
  auto signature = identity.sign(register_text(options_.labels, uri, hours));
  const chat::auth::Card dh = chat::auth::card_of(identity);
  const chat::auth::Card pq = chat::auth::pq_card_of(identity);
  if (!signature) return failed<void>(RendezvousError{RendezvousError::Signing{}});
  json body = {{"fingerprint", uri},
               {"identity_key", identity.public_key()},
               {"push_token", ""},
               {"platform", "desktop"},
               {"signature", *signature}};
  // The optional keys go out only with a signature; a card whose signature is empty is left out of
  // the body, and registration continues without it.
  if (!dh.signature.empty()) {
    body["dh_key"] = dh.key;
    body["dh_signature"] = dh.signature;
  }
  if (!pq.key.empty() && !pq.signature.empty()) {
    body["pq_key"] = pq.key;
    body["pq_signature"] = pq.signature;
  }
  return only_success(exchange(shared_from_this(), post_request("register", dump(body))));
}

Rendezvous::Op<void> Rendezvous::send(std::string_view to, std::string_view from,
                                      std::string_view payload, bool quiet, std::string_view kind,
                                      std::optional<std::string> push) const {
  json body = {{"to", to}, {"from", from}, {"payload", payload}, {"quiet", quiet}, {"kind", kind}};
  // The member is left out when no value is given, so the server can tell a missing push from an
  // empty one.
  if (push) body["push"] = *push;
  return only_success(exchange(shared_from_this(), post_request("offer", dump(body))));
}

Rendezvous::Op<std::vector<Envelope>> Rendezvous::wait(
    const qn::identity::Identity& identity) const {
  // The long-poll time-out applies here because the server may hold the reply back. collect()
  // differs only in its path and in using the ordinary request time-out.
  auto request = signed_read("wait", identity, options_.timeouts.long_poll);
  if (!request) return failed<std::vector<Envelope>>(RendezvousError{RendezvousError::Signing{}});
  return envelopes(exchange(shared_from_this(), std::move(*request)), base_);
}

Rendezvous::Op<std::vector<Envelope>> Rendezvous::collect(
    const qn::identity::Identity& identity) const {
  auto request = signed_read("collect", identity, options_.timeouts.request);
  if (!request) return failed<std::vector<Envelope>>(RendezvousError{RendezvousError::Signing{}});
  return envelopes(exchange(shared_from_this(), std::move(*request)), base_);
}

Rendezvous::Op<IceServers> Rendezvous::ice_servers() const {
  return ice(exchange(shared_from_this(), get_request("ice", {}, options_.timeouts.request)));
}

Rendezvous::Op<std::string> Rendezvous::fleet() const {
  HttpRequest request = get_request("fleet", {}, options_.timeouts.request);
  // Leaves out the JSON Accept header, since the body is handed on as plain text and not parsed
  // here.
  request.accept_json = false;
  return text(exchange(shared_from_this(), std::move(request)));
}

}  // namespace ostrelid::rendezvous
