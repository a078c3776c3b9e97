/*
 * An HTTPS server on one IPv4 address that plays the rendezvous service for tests, with
 * registrations and mailboxes in memory. accept_loop gives each connection its own thread in
 * serve, which reads a request, passes it to answer and writes the result until the peer leaves or
 * the server stops. answer records the request and applies a configured fault, or else lets handle
 * route it to a do_ method. The threads share the maps, the request log and the fault table under
 * m_; changed_ wakes held reads and stalled requests.
 */
#include "core/rendezvous/testing/rendezvous_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/rendezvous/signed_texts.h"
#include "engine/base/ascii.h"
#include "engine_binding/identity.h"

namespace ostrelid::rendezvous::testing {
namespace {

// Item ids are unique across the servers of one process, as a real
// deployment's are, so that two servers never hand out one id for two items.
std::uint64_t next_offer_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

using nlohmann::json;

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;

// Undoes URL form encoding: "a%3Ab+c" becomes "a:b c". A percent sign without two hex digits
// behind it is kept as it stands, so std::stoi never gets text without a number.
std::string form_decode(const std::string& text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded & or = inside a value does not cut it. A piece without =
// is dropped, and of two equal names the later one wins.
std::map<std::string, std::string> query_pairs(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos)
      out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

std::string string_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool write_all(SSL* ssl, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RendezvousServer::RendezvousServer(Config config)
    : config_(std::move(config)),
      credentials_pin_(config_.credentials.pin),
      ctx_(tls::testing::server_context(config_.credentials)) {
  std::signal(SIGPIPE, SIG_IGN);  // clients that hang up must not end the test
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port in addr is 0, so the kernel picks a free one, read back below for base_url. A
  // constructor that throws runs no destructor, so the socket must be closed here.
  if (::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on " + config_.address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RendezvousServer::~RendezvousServer() { stop(); }

std::string RendezvousServer::base_url() const {
  return "https://" + config_.address + ":" + std::to_string(port_);
}

// path is what follows "/rtc/" in the URL; the empty string stands for requests whose path has no
// entry of its own. A new fault also replaces what was left of the old pass_first count.
void RendezvousServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(m_);
  faults_[path] = std::move(fault);
}

void RendezvousServer::clear_faults() {
  std::lock_guard lock(m_);
  faults_.clear();
}

void RendezvousServer::use_credentials(const tls::testing::Credentials& credentials) {
  // The same context: it still resumes the sessions it issued before.
  std::lock_guard lock(m_);
  tls::testing::use_credentials(ctx_.get(), credentials);
}

void RendezvousServer::release_stalls() {
  std::lock_guard lock(m_);
  // A stalled request waits for this number to differ from the one it saw on arrival, so a call
  // frees those stalled now, and later ones stall again.
  ++stall_epoch_;
  changed_.notify_all();
}

SSL* RendezvousServer::new_connection() const {
  std::lock_guard lock(m_);
  return SSL_new(ctx_.get());
}

void RendezvousServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  // With the acceptor gone, no connection or worker can be added behind the swap below. It notices
  // stopping_ once its poll of at most 50 ms returns.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m_);
    // Shutting the sockets down ends reads and handshakes that block in the workers; closing them
    // stays with serve.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // stopping_ was set before this lock was taken, so a waiter has either seen it or is already
    // waiting and gets this call.
    changed_.notify_all();
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::size_t RendezvousServer::peak_in_flight(const std::string& path) const {
  std::lock_guard lock(m_);
  auto it = peak_in_flight_.find(path);
  return it == peak_in_flight_.end() ? 0 : it->second;
}

std::vector<SeenRequest> RendezvousServer::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

// Counts offers past their lifetime too, since only do_read removes them.
std::size_t RendezvousServer::queued_for(const std::string& uri) const {
  std::lock_guard lock(m_);
  auto it = mailboxes_.find(uri);
  return it == mailboxes_.end() ? 0 : it->second.size();
}

void RendezvousServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_accepted_.fetch_add(1);
    const int one = 1;  // answers go out at once, as a real server's do
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(m_);
    // Entered before the thread starts, since serve erases the descriptor at its end. Finished
    // threads stay in workers_ until stop joins them.
    connections_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RendezvousServer::serve(int fd) {
  SSL* ssl = new_connection();
  SSL_set_fd(ssl, fd);
  bool open = SSL_accept(ssl) == 1;
  if (open && !SSL_session_reused(ssl)) full_handshakes_.fetch_add(1);
  // Kept across requests: one read can bring the start of the next request along with the current
  // one.
  std::string buffer;
  while (open && !stopping_.load()) {
    SeenRequest request;
    if (!read_request(ssl, buffer, request)) break;
    const Answer a = answer(request);
    requests_.fetch_add(1);
    // A dropped request still counts in requests_, but gets no byte of reply.
    if (a.drop) break;
    std::string head =
        "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
        "\r\n" + a.headers + "\r\n";
    open = write_all(ssl, head + a.body);
  }
  SSL_free(ssl);
  // Erase and close happen under one lock; otherwise stop could shut down a number that the system
  // had already given to another socket.
  std::lock_guard lock(m_);
  connections_.erase(fd);
  ::close(fd);
}

bool RendezvousServer::read_request(SSL* ssl, std::string& buffer, SeenRequest& request) {
  char chunk[16384];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return false;
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  request.method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t q = target.find('?');
  request.path = target.substr(0, q);
  request.query = q == std::string::npos ? "" : target.substr(q + 1);
  // line_end is the break before the next header. The head was cut ahead of its blank line, so the
  // last header finds no further break and ends the loop. "Content-Length: 12" is stored as
  // "content-length" with "12".
  while (line_end != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string h = head.substr(
        line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      request.headers[qn::ascii_lower(h.substr(0, colon))] = h.substr(v);
    }
    line_end = next;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  if (length > kMaxBody) return false;
  // Part or all of the body may have come with the head, so only what is missing is read.
  while (buffer.size() < length) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

RendezvousServer::Answer RendezvousServer::answer(const SeenRequest& request) {
  const std::string name =
      request.path.rfind("/rtc/", 0) == 0 ? request.path.substr(5) : std::string();
  Fault fault;
  {
    std::lock_guard lock(m_);
    // Logged before any fault applies, so seen also shows requests that stall or get dropped.
    seen_.push_back(request);
    auto it = faults_.find(name);
    // An entry for the path goes before the general one, even while its pass_first count still
    // lets requests through. With pass_first 2, the third request is the first to meet the fault.
    if (it == faults_.end()) it = faults_.find("");
    if (it != faults_.end()) {
      if (it->second.pass_first > 0) {
        --it->second.pass_first;
      } else {
        fault = it->second;
      }
    }
    const std::size_t now = ++in_flight_[name];
    peak_in_flight_[name] = std::max(peak_in_flight_[name], now);
  }
  // Lowers the count on each way out of the switch. The destructor takes m_ itself, so no lock may
  // still be held then: the one in the stall case lives in an inner block and is released earlier.
  struct Leaving {
    RendezvousServer* server;
    const std::string& name;
    ~Leaving() {
      std::lock_guard lock(server->m_);
      --server->in_flight_[name];
    }
  } leaving{this, name};
  using Kind = Fault::Kind;
  switch (fault.kind) {
    case Kind::kStatus:
      return Answer{fault.status, "{\"error\":\"switched\"}", "", false};
    case Kind::kEmptyBody:
      return Answer{200, "", "", false};
    case Kind::kNotJson:
      return Answer{200, "<html>not json</html>", "", false};
    case Kind::kCanned:
      return Answer{fault.status, fault.body, fault.headers, false};
    case Kind::kDrop:
      return Answer{0, "", "", true};
    case Kind::kStall: {
      std::unique_lock lock(m_);
      const std::uint64_t epoch = stall_epoch_;
      changed_.wait(lock, [&] { return stall_epoch_ != epoch || stopping_.load(); });
      return Answer{0, "", "", true};
    }
    default:
      // Also takes kWrongKey, which changes only the lookup answer.
      return handle(name, request, fault);
  }
}

RendezvousServer::Answer RendezvousServer::handle(const std::string& name,
                                                  const SeenRequest& request, const Fault& fault) {
  const bool post = request.method == "POST";
  if (post && name == "register") return do_register(request);
  if (post && name == "offer") return do_offer(request);
  if (request.method != "GET") return Answer{404, "{}", "", false};
  if (name == "lookup") return do_lookup(request, fault.kind == Fault::Kind::kWrongKey);
  if (name == "wait" || name == "collect") return do_read(request, name == "wait");
  if (name == "ice") {
    const json ice = {
        {"ice_servers",
         {{{"urls", {"stun:127.0.0.1:3478"}}},
          {{"urls", {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349?transport=tcp"}},
           {"username", "loopback"},
           {"credential", "loopback-secret"}}}},
        {"servers", {"stun:127.0.0.1:3478"}},
        {"username", "loopback"},
        {"credential", "loopback-secret"},
        {"realm", "loopback.test"}};
    return Answer{200, ice.dump(), "", false};
  }
  if (name == "fleet") return Answer{200, config_.fleet_text, "", false};
  return Answer{404, "{}", "", false};
}

bool RendezvousServer::signed_lately(const std::string& key, bool register_text_kind,
                                     const std::string& uri, const std::string& signature) const {
  const std::uint64_t now = hours_since_epoch(std::chrono::system_clock::now());
  // The previous hour counts too, so a request signed just before the hour turns is not refused: a
  // text signed at 10:59 still verifies at 11:01.
  for (std::uint64_t h : {now, now - 1}) {
    const std::string text = register_text_kind ? register_text(config_.labels, uri, h)
                                                : mailbox_text(config_.labels, uri, h);
    if (qn::identity::verify(key, text, signature)) return true;
  }
  return false;
}

RendezvousServer::Answer RendezvousServer::do_register(const SeenRequest& request) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which is no object and
  // so gets 400.
  const json doc = json::parse(request.body, nullptr, false);
  if (!doc.is_object()) return Answer{400, "{}", "", false};
  const std::string uri = string_of(doc, "fingerprint");
  const std::string key = string_of(doc, "identity_key");
  auto owner = qn::identity::Fingerprint::of_public_key(key);
  // The key must be the fingerprint's, and the signature the key's.
  if (!owner || owner->uri() != uri ||
      !signed_lately(key, true, uri, string_of(doc, "signature"))) {
    return Answer{403, "{\"error\":\"bad signature\"}", "", false};
  }
  Registration r{key,
                 string_of(doc, "platform"),
                 string_of(doc, "dh_key"),
                 string_of(doc, "dh_signature"),
                 string_of(doc, "pq_key"),
                 string_of(doc, "pq_signature")};
  std::lock_guard lock(m_);
  // A repeated registration replaces the whole record and leaves the mailbox alone. The key is
  // spelled as Fingerprint::uri gives it, and offers, reads and lookups must match that spelling
  // exactly.
  registrations_[uri] = std::move(r);
  return Answer{200, "{\"ok\":true}", "", false};
}

RendezvousServer::Answer RendezvousServer::do_offer(const SeenRequest& request) {
  const json doc = json::parse(request.body, nullptr, false);
  if (!doc.is_object()) return Answer{400, "{}", "", false};
  const std::string to = string_of(doc, "to");
  const std::string payload = string_of(doc, "payload");
  if (payload.empty()) return Answer{400, "{}", "", false};
  std::lock_guard lock(m_);
  if (registrations_.count(to) == 0) return Answer{404, "{}", "", false};
  // 16 hex digits and the terminating zero; the first item in a process is 0000000000000001.
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(next_offer_id()));
  mailboxes_[to].push_back(
      Offer{id, string_of(doc, "from"), payload, string_of(doc, "kind"), config_.clock->now_ms()});
  // Wakes each held read; those for other, empty mailboxes go on waiting.
  changed_.notify_all();
  return Answer{200, "{\"ok\":true}", "", false};
}

// Answers a mailbox read at once or, with hold, when an offer is there, wait_hold has passed or
// the server stops. An empty mailbox still answers 200, with an empty list.
RendezvousServer::Answer RendezvousServer::do_read(const SeenRequest& request, bool hold) {
  const auto query = query_pairs(request.query);
  const auto uri_it = query.find("fingerprint");
  const auto sig_it = query.find("signature");
  if (uri_it == query.end() || sig_it == query.end()) return Answer{400, "{}", "", false};
  const std::string& uri = uri_it->second;
  std::unique_lock lock(m_);
  auto reg = registrations_.find(uri);
  if (reg == registrations_.end()) return Answer{404, "{}", "", false};
  // Copied, because a new registration may replace the record while the lock is released for the
  // signature check.
  const std::string key = reg->second.identity_key;
  lock.unlock();
  if (!signed_lately(key, false, uri, sig_it->second)) {
    return Answer{403, "{\"error\":\"bad signature\"}", "", false};
  }
  lock.lock();
  // Drops expired offers from the front and tells whether any are left. Offers are appended as
  // they arrive, so the oldest is in front and the first one still in time ends the loop. An offer
  // exactly as old as the lifetime is kept.
  auto live = [&] {
    auto& box = mailboxes_[uri];
    const std::uint64_t now = config_.clock->now_ms();
    const auto lifetime = static_cast<std::uint64_t>(config_.offer_lifetime.count());
    while (!box.empty() && now - box.front().posted_ms > lifetime) box.pop_front();
    return !box.empty();
  };
  if (hold) {
    changed_.wait_for(lock, config_.wait_hold, [&] { return live() || stopping_.load(); });
  }
  // Needed for collect, where the wait and its predicate did not run.
  live();
  json offers = json::array();
  // Ages are cut to whole seconds: 2999 ms is sent as 2.
  const std::uint64_t now = config_.clock->now_ms();
  for (const Offer& o : mailboxes_[uri]) {
    offers.push_back({{"id", o.id},
                      {"from", o.from},
                      {"payload", o.payload},
                      {"kind", o.kind},
                      {"age_seconds", (now - o.posted_ms) / 1000}});
  }
  // Without this, the next read gets the same offers again until they expire.
  if (config_.hand_out_once) mailboxes_[uri].clear();
  return Answer{200, json{{"offers", offers}}.dump(), "", false};
}

RendezvousServer::Answer RendezvousServer::do_lookup(const SeenRequest& request, bool wrong_key) {
  const auto query = query_pairs(request.query);
  const auto uri = query.find("fingerprint");
  if (uri == query.end()) return Answer{400, "{}", "", false};
  std::lock_guard lock(m_);
  auto reg = registrations_.find(uri->second);
  if (reg == registrations_.end()) return Answer{404, "{}", "", false};
  const Registration& r = reg->second;
  // With wrong_key only the identity key is swapped; the platform and the cards stay those the
  // peer registered.
  json body = {{"identity_key", wrong_key ? deployment().fleet_key : r.identity_key},
               {"platform", r.platform},
               {"reachable", true}};
  // A card that was not registered is left out, rather than sent as empty strings.
  if (!r.dh_key.empty()) {
    body["dh_key"] = r.dh_key;
    body["dh_signature"] = r.dh_signature;
  }
  if (!r.pq_key.empty()) {
    body["pq_key"] = r.pq_key;
    body["pq_signature"] = r.pq_signature;
  }
  return Answer{200, body.dump(), "", false};
}

}  // namespace ostrelid::rendezvous::testing
