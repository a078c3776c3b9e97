// The core stack inside the desktop: built once per process by the first
// caller that needs it (normally the warm-up task right after start-up) and
// kept for the life of the process, or its start error, kept as well: a
// failed start is only retried by restarting the program. The one
// exception is a keyring that kept the identity waiting: that start keeps
// nothing, and the next caller starts again once the identity opens.
//
// Command bodies reach the core through the helpers at the end of this
// header; they run the body on the process runtime once the stack has
// started, and answer the start error otherwise:
//
//   void chat_heads(commands::AppHandle& app, const commands::Responder& respond) {
//     chats::answer_with_conversations_blocking(app, respond, [](auto conversations) {
//       auto heads = conversations->heads();
//       if (!heads) return chats::failure_answer(heads.error());
//       ...
//       return commands::Answer::value(list);
//     });
//   }
//
//   void chat_send(commands::AppHandle& app, std::string key, std::string text,
//                  const commands::Responder& respond) {
//     chats::answer_with_conversations(app, respond,
//         [key, text](std::shared_ptr<conversations::Conversations> c)
//             -> runtime::Task<commands::Answer> { ... co_await ...; co_return ...; });
//   }
//
// A body that only awaits runtime work (sends, receipts) takes the first
// form; one that holds the history lock or touches files takes the
// blocking form, which runs it on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/calls/service.h"
#include "core/chat/messenger/carrier.h"
#include "core/conversations/conversations.h"
#include "core/fleet/endpoints.h"
#include "core/inbox/inbox.h"
#include "core/local/lan_link.h"
#include "core/rendezvous/rendezvous.h"
#include "core/runtime/runtime.h"
#include "desktop/commands/router.h"
#include "desktop/core/once_cell.h"
#include "desktop/core/process.h"
#include "desktop/core/trigger.h"
#include "desktop/nearby/nearby.h"

namespace ostrelid::chats {

using qn::identity::Fingerprint;

// The chat database, directly in the data directory.
inline constexpr std::string_view kDatabase = "ostrelid.db";
// Mailbox items taken and not yet stored, kept across a kill.
inline constexpr std::string_view kMailboxKept = "mailbox-in";

// Live: the started stack and what later parts of the shell reach.
struct Live {
  std::shared_ptr<conversations::Conversations> conversations;
  std::shared_ptr<calls::Calls> calls;
  std::shared_ptr<inbox::Inbox> inbox;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<chat::messenger::Messenger> messenger;
  std::shared_ptr<chat::messenger::Carrier> carrier;
  std::shared_ptr<lan::LanLink> links;
  // Peers on the local network; none without the local link.
  std::shared_ptr<nearby::Nearby> nearby;
  // link_opened queues a peer for a Link resend and its acknowledgements
  // (the nearby service hands the peers it finds here).
  std::function<void(const Fingerprint&)> link_opened;
};

// What the tasks read of the world: the real wall clock and default route
// unless a test gives its own.
struct Environment {
  std::function<std::int64_t()> wall_ms;
  std::function<std::optional<std::string>()> default_route;
};
Environment real_environment();

// What the shell and tests may set before the first start.
struct Options {
  // The server list; Endpoints::open on the data directory when empty.
  std::function<std::shared_ptr<fleet::Endpoints>(const std::string& dir)> endpoints;
  rendezvous::Options rendezvous;
  calls::CallsOptions calls;
  // The call media; DeviceAudio when empty.
  std::shared_ptr<calls::Audio> audio;
  inbox::InboxTiming timing{std::chrono::seconds(15), std::chrono::seconds(3),
                            std::chrono::hours(6)};
  // The direct local link's data port; none leaves the link out.
  std::optional<std::uint16_t> link_port = lan::kDefaultDataPort;
  // The nearby service's ports and responder; none leaves it out (it also
  // stays out without the local link).
  std::optional<nearby::Options> nearby = nearby::Options{};
  Environment environment = real_environment();
  // Starts the unread-badge watcher over the messenger (the tray's).
  std::function<void(runtime::Runtime&, std::shared_ptr<chat::messenger::Messenger>)> watch_unread;
};

class Chats {
 public:
  using Started = qn::Result<std::shared_ptr<const Live>, std::string>;

  // The process runtime; app must outlive the stack (the shell does).
  Chats(commands::AppHandle& app, std::string data_dir, Options options = {});
  // A test's runtime (virtual time allowed).
  Chats(commands::AppHandle& app, std::string data_dir, runtime::Runtime& rt, Options options);

  // live: the started stack, starting it on the first call; every call
  // after a failed start gives the same error text. A start that the
  // keyring kept waiting gives "KeystoreSilent" to its callers and leaves
  // the next call to start again.
  runtime::Task<Started> live();
  runtime::Task<qn::Result<std::shared_ptr<conversations::Conversations>, std::string>>
  conversations();
  runtime::Task<qn::Result<std::shared_ptr<calls::Calls>, std::string>> calls();
  runtime::Task<qn::Result<std::shared_ptr<nearby::Nearby>, std::string>> nearby();
  // started: the stack once it has started, without waiting or starting it.
  std::shared_ptr<const Live> started() const;
  // settled: whether a start has kept its outcome, success or error.
  bool settled() const { return cell_.peek().has_value(); }
  // How many starts ran (one, unless the keyring kept one waiting).
  int starts() const { return starts_.load(); }

  runtime::Runtime& runtime() const { return rt_; }
  const std::string& data_dir() const { return data_dir_; }
  const Environment& environment() const { return options_.environment; }

 private:
  // start: the outcome to keep, or nothing when the keyring was silent
  // (its text in silent).
  runtime::Task<std::optional<Started>> start(std::string& silent);

  commands::AppHandle& app_;
  const std::string data_dir_;
  runtime::Runtime& rt_;
  Options options_;
  desktop::OnceCell<Started> cell_;
  std::atomic<int> starts_{0};
};

// warm_up spawns the start on the process runtime, waiting for nothing; a
// start that the keyring kept waiting is tried again until one settles, so
// that calls arrive once the keyring answers.
void warm_up(commands::AppHandle& app);

// --- For command bodies ---------------------------------------------------

// The answer of a chat command failure: {"kind", "detail"}.
commands::Answer failure_answer(const conversations::ChatFailure& failure);
// unavailable: Unavailable with the start error's text.
commands::Answer unavailable(const std::string& start_error);

using Body = std::function<runtime::Task<commands::Answer>(
    std::shared_ptr<conversations::Conversations>)>;
using BlockingBody =
    std::function<commands::Answer(std::shared_ptr<conversations::Conversations>)>;
using CallsBody = std::function<runtime::Task<commands::Answer>(std::shared_ptr<calls::Calls>)>;
// What a failed start answers; Unavailable with its text unless given.
using StartError = std::function<commands::Answer(const std::string& start_error)>;

// answer_with_conversations answers respond (once) with what body gives,
// run on the process runtime after the core stack has started (starting it
// when needed; commands that arrive during the start wait for it). A
// failed start, or no Chats state registered, answers start_error with the
// stored text instead and never runs the body. Returns at once; callable
// from any thread, the event-loop thread included.
void answer_with_conversations(commands::AppHandle& app, commands::Responder respond, Body body,
                               StartError start_error = unavailable);
// The same for a body that blocks (the history lock, files): it runs on
// the runtime's blocking pool.
void answer_with_conversations_blocking(commands::AppHandle& app, commands::Responder respond,
                                        BlockingBody body, StartError start_error = unavailable);
// The same over the call service.
void answer_with_calls(commands::AppHandle& app, commands::Responder respond, CallsBody body,
                       StartError start_error = unavailable);

}  // namespace ostrelid::chats
