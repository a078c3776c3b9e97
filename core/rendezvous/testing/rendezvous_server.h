// A rendezvous server of the tests' own: HTTPS on 127.0.0.1 (or another
// address of the namespace it is made in) with a certificate made at test
// start, keeping the client's contract. It checks the registration and
// mailbox signatures against the registered key, queues offers per
// recipient and hands them out again on every read until they expire
// (clients never acknowledge; or only once, when told), and names only
// loopback STUN and TURN servers. Switches make it misbehave on purpose: any status, an empty
// or non-JSON body, a stall, a dropped connection, another certificate, a
// wrong key in a lookup. Start two for failover.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rendezvous/deployment.h"
#include "core/tls/testing/certificates.h"
#include "engine/net/clock.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ostrelid::rendezvous::testing {

struct Fault {
  enum class Kind {
    kNone,
    kStatus,     // answer `status` with a small JSON body
    kEmptyBody,  // 200 with no body
    kNotJson,    // 200 with a body that is not JSON
    kStall,      // read the request, answer nothing until release_stalls()
    kDrop,       // read the request, then close the connection
    kWrongKey,   // lookup answers another identity key than the registered one
    kCanned,     // answer `status`, `headers` (CRLF-ended lines) and `body`
  };
  Kind kind = Kind::kNone;
  int status = 0;
  std::string body;
  std::string headers;
  // The first this many requests that meet the fault are answered as if
  // there were none.
  std::size_t pass_first = 0;
};

// One request as the server read it; header names in lower case.
struct SeenRequest {
  std::string method;
  std::string path;   // "/rtc/lookup"
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> headers;
  std::string body;
};

class RendezvousServer {
 public:
  struct Config {
    tls::testing::Credentials credentials;
    SignedLabels labels = deployment().labels;
    // How long wait holds an empty mailbox before it answers no offers.
    std::chrono::milliseconds wait_hold{1000};
    // How long an offer stays in its mailbox, on `clock`, which also gives
    // the offers' ages.
    std::chrono::milliseconds offer_lifetime{60000};
    // Forget an offer once a read has handed it out, as a server may: the
    // reader that dies before storing it loses it there.
    bool hand_out_once = false;
    qn::net::Clock* clock = &qn::net::engine_clock();
    std::string fleet_text = "{\"fleet\":\"test\"}";
    // The IPv4 address to listen on, in the namespace the server is made
    // in; the certificate should name it.
    std::string address = "127.0.0.1";
  };

  explicit RendezvousServer(Config config);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  std::uint16_t port() const { return port_; }
  // base_url: "https://<address>:<port>".
  std::string base_url() const;
  const std::string& pin() const { return credentials_pin_; }

  // set_fault: the fault for one path ("lookup", "wait"...), or for every
  // path with "".
  void set_fault(const std::string& path, Fault fault);
  void clear_faults();
  // use_credentials: later handshakes present this certificate; sessions
  // issued before may still be resumed.
  void use_credentials(const tls::testing::Credentials& credentials);
  void release_stalls();
  // stop closes the listener and every connection; the destructor calls it.
  void stop();

  // Counters: connections accepted (whatever they then speak), TLS
  // handshakes completed (full ones, not resumed) and requests answered or
  // faulted.
  std::uint64_t connections() const { return connections_accepted_.load(); }
  std::uint64_t full_handshakes() const { return full_handshakes_.load(); }
  std::uint64_t requests() const { return requests_.load(); }
  std::vector<SeenRequest> seen() const;
  // peak_in_flight: the most requests of a path ("offer") that were being
  // answered at one time.
  std::size_t peak_in_flight(const std::string& path) const;
  std::size_t queued_for(const std::string& uri) const;

 private:
  struct Registration {
    std::string identity_key, platform, dh_key, dh_signature, pq_key, pq_signature;
  };
  struct Offer {
    std::string id, from, payload, kind;
    std::uint64_t posted_ms = 0;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string headers;
    bool drop = false;
  };

  void accept_loop();
  void serve(int fd);
  bool read_request(SSL* ssl, std::string& buffer, SeenRequest& request);
  Answer answer(const SeenRequest& request);
  Answer handle(const std::string& name, const SeenRequest& request, const Fault& fault);
  Answer do_register(const SeenRequest& request);
  Answer do_offer(const SeenRequest& request);
  Answer do_read(const SeenRequest& request, bool hold);
  Answer do_lookup(const SeenRequest& request, bool wrong_key);
  // signed_lately: signature is the key's over the register or mailbox text
  // of uri for this hour or the one before.
  bool signed_lately(const std::string& key, bool register_text, const std::string& uri,
                     const std::string& signature) const;
  SSL* new_connection() const;

  Config config_;
  std::string credentials_pin_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex m_;
  std::condition_variable changed_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::size_t> in_flight_;
  std::map<std::string, std::size_t> peak_in_flight_;
  std::uint64_t stall_epoch_ = 0;
  std::map<std::string, Registration> registrations_;
  std::map<std::string, std::deque<Offer>> mailboxes_;
  std::vector<SeenRequest> seen_;
  std::set<int> connections_;
  std::vector<std::thread> workers_;

  std::atomic<std::uint64_t> connections_accepted_{0};
  std::atomic<std::uint64_t> full_handshakes_{0};
  std::atomic<std::uint64_t> requests_{0};
};

}  // namespace ostrelid::rendezvous::testing
