// A chat stack for tests: one profile's session, history, server list,
// clients, messenger, mailbox tasks, session-text tasks and, when asked, a
// direct local link on a loopback port, wired as the desktop wires them for
// chat. Two stacks in one process are two real cores that talk through a
// loopback rendezvous test server, a live engine call or a local link.
//
//   auto server = test_server();
//   auto a = ChatStack::open(rt, dir_a, {.servers = {entry(*server)}});
//   auto b = ChatStack::open(rt, dir_b, {.servers = {entry(*server)}});
//   wait_for([&] { return rt.block_on(a->registered()) &&
//                         rt.block_on(b->registered()); });
//   rt.block_on(a->messenger().send_text_as(b->fingerprint(), "hi", false));
//   wait_for([&] { return b->lines(a->fingerprint()).size() == 1; });
//
// On virtual time a request holds the clock and a long poll keeps it busy:
// there, pass tasks = false and drive register_everywhere, collect,
// poll_session_texts and pump_session_texts by hand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/messenger/messenger.h"
#include "core/fleet/endpoints.h"
#include "core/inbox/inbox.h"
#include "core/local/lan_link.h"
#include "core/rendezvous/rendezvous.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "core/session/keystore.h"
#include "core/session/session.h"

namespace ostrelid::chat::messenger::testing {

struct ChatStackOptions {
  // The server list's floor: at least one entry.
  std::vector<fleet::Endpoint> servers;
  // Start the mailbox tasks, the receive loop and both session-text tasks.
  bool tasks = true;
  // A direct local link listening on this UDP port of 127.0.0.1, with the
  // road table's adapter and opener installed; none without.
  std::optional<std::uint16_t> link_port;
  // The clients' options (short timeouts for stalls).
  rendezvous::Options rendezvous;
  // The server list's clock; the system's when none.
  std::shared_ptr<fleet::Clock> fleet_clock;
  // Every collected mailbox item that is not a chat item, as the shell hands
  // call signals to its call router; set aside when none.
  std::function<void(const inbox::Incoming&)> on_signal;
  inbox::InboxTiming timing{std::chrono::seconds(2), std::chrono::milliseconds(200),
                            std::chrono::hours(6)};
  // Told of what each applied item leaves to do (replies, wants), from the
  // task that applied it; it must not block.
  std::function<void(const qn::identity::Fingerprint&, const Applied&)> on_applied;
  // Where the identity vault's key is kept: a keyring in memory when none
  // (file_keystore lets a profile reopen in another process).
  std::shared_ptr<session::Keystore> keystore;
};

class ChatStack {
 public:
  // open makes (or reopens) the profile in dir: identity vault on a keyring
  // in memory, "ostrelid.db" beside it. rt must outlive the stack.
  static std::unique_ptr<ChatStack> open(runtime::Runtime& rt, const std::string& dir,
                                         ChatStackOptions options);
  // The destructor stops the tasks and closes the links.
  ~ChatStack();
  ChatStack(const ChatStack&) = delete;
  ChatStack& operator=(const ChatStack&) = delete;

  session::Session& session() { return *session_; }
  const std::shared_ptr<session::Session>& shared_session() { return session_; }
  Messenger& messenger() { return *messenger_; }
  const std::shared_ptr<Messenger>& shared_messenger() { return messenger_; }
  const qn::identity::Fingerprint& fingerprint() const { return session_->fingerprint(); }
  std::string hex() const { return session_->fingerprint().hex(); }
  // links: the direct local link, null unless a link port was given.
  const std::shared_ptr<lan::LanLink>& links() { return links_; }

  // registered: every server of the floor finds this identity by lookup
  // (registered by the mailbox tasks or by register_everywhere).
  runtime::Task<bool> registered();
  // register_everywhere registers once on every server of the floor.
  runtime::Task<bool> register_everywhere();
  // collect reads each server's mailbox once and applies the chat items
  // not applied before; the count is how many were applied now.
  runtime::Task<std::size_t> collect();
  // poll_session_texts applies up to 16 texts waiting in the active call.
  std::size_t poll_session_texts();
  // pump_session_texts applies every text queued from links and paths.
  std::size_t pump_session_texts();

  // Arrivals: what the incoming loops run for each chat item and each
  // session text (true when applied); the messenger's own apply while none
  // is set. The facade's tests set them right after open.
  using MailArrival = std::function<runtime::Task<bool>(signal::SignalMessage)>;
  using TextArrival =
      std::function<runtime::Task<bool>(qn::identity::Fingerprint, std::string)>;
  void set_arrivals(MailArrival mail, TextArrival text);

  // applied: chat items and session texts applied so far (all paths).
  std::size_t applied() const { return applied_.load(); }
  // lines: the conversation with peer as stored, oldest first.
  std::vector<ChatLine> lines(const qn::identity::Fingerprint& peer);
  // non_chat: mailbox items of other types the receive loop set aside.
  std::size_t non_chat() const { return non_chat_.load(); }
  // kept: mailbox items taken and not yet applied.
  std::size_t kept() const { return journal_ ? journal_->size() : 0; }

 private:
  ChatStack(runtime::Runtime& rt, ChatStackOptions options) : rt_(rt), options_(std::move(options)) {}
  void start_tasks();
  runtime::Task<void> apply_session(qn::identity::Fingerprint peer, std::string text);
  runtime::Task<void> apply_mail(signal::SignalMessage message);
  runtime::Task<void> apply_item(inbox::Incoming item);
  runtime::Task<std::size_t> poll_async();
  runtime::Task<std::size_t> pump_async();
  struct Arrivals {
    MailArrival mail;
    TextArrival text;
  };
  std::shared_ptr<const Arrivals> arrivals();

  using Queued = std::pair<qn::identity::Fingerprint, std::vector<std::string>>;

  runtime::Runtime& rt_;
  ChatStackOptions options_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<fleet::Endpoints> endpoints_;
  std::shared_ptr<roads::Clients> clients_;
  std::shared_ptr<Messenger> messenger_;
  std::optional<inbox::Inbox> inbox_;
  std::shared_ptr<inbox::IncomingReceiver> incoming_;
  std::shared_ptr<runtime::Receiver<Queued>> queue_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  std::shared_ptr<lan::LanLink> links_;
  std::shared_ptr<inbox::Shared> filter_;  // collect's mailbox filter
  std::shared_ptr<inbox::IncomingReceiver> filtered_;
  std::shared_ptr<inbox::Journal> journal_;  // what the reads took, until applied
  std::atomic<std::size_t> applied_{0};
  std::atomic<std::size_t> non_chat_{0};
  std::mutex arrivals_m_;
  std::shared_ptr<const Arrivals> arrivals_;
};

// entry: a floor entry for a server at url with that certificate pin.
fleet::Endpoint entry(const std::string& url, const std::string& pin, std::int64_t priority = 1);
// test_server: a rendezvous server on 127.0.0.1 (or on address, of the
// namespace it is made in) that holds an empty long poll for 200 ms, with a
// certificate naming that address from a test authority made once per
// process; with hand_out_once it forgets each offer once it is read.
std::unique_ptr<rendezvous::testing::RendezvousServer> test_server(
    const std::string& address = "127.0.0.1", bool hand_out_once = false);
fleet::Endpoint entry(const rendezvous::testing::RendezvousServer& server,
                      std::int64_t priority = 1);
// posts: the payloads posted to the server so far, in order; only those
// to the URI `to` when one is given.
std::vector<std::string> posts(const rendezvous::testing::RendezvousServer& server,
                               const std::string& to = "");

// file_keystore: a keyring whose entries are files of the folder dir, so
// a profile opened by a process that was killed opens again in the next.
std::shared_ptr<session::Keystore> file_keystore(const std::string& dir);

// random_bytes: n bytes of a xorshift from seed, the same for the same seed
// (files to send that no compression shortens).
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed);

// live_call: B answers on b_port and A dials 127.0.0.1 at dial_port (b_port
// when 0; a forwarder's port when one sits between). Both calls are started
// and in InCall within wait_ms, else both are null. Registers nothing.
std::pair<roads::SharedCall, roads::SharedCall> live_call(ChatStack& a, ChatStack& b,
                                                          std::uint16_t b_port,
                                                          std::uint16_t dial_port = 0,
                                                          int wait_ms = 20000);

}  // namespace ostrelid::chat::messenger::testing
