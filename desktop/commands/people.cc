/*
 * Answers the commands for the own card, the contact book, blocking, reporting and reading a QR
 * picture. Most names come as a pair of overloads: one works on a Session and returns data or a
 * PeopleResult, the other takes the AppHandle and answers through the Responder. The command
 * overloads that need the identity go through answer_with_session, which spawns session_then; that
 * awaits the session and then runs the body with it. Reading a QR picture needs no session and
 * goes to the blocking pool of the process runtime instead.
 */
#include "desktop/commands/people.h"

#include <functional>
#include <type_traits>

#include "core/conversations/conversations.h"
#include "core/qr/qr.h"
#include "core/rendezvous/deployment.h"
#include "core/runtime/runtime.h"
#include "desktop/core/chats.h"
#include "desktop/core/process.h"
#include "desktop/external/spawn.h"
#include "desktop/words.h"
#include "engine_binding/contacts.h"

namespace ostrelid {

namespace people {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works on bytes, not characters, so a character outside ASCII becomes several escapes: "a b"
// gives "a%20b" and "é", two bytes in UTF-8, gives "%C3%A9".
std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the text never has to grow.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // char may be signed; without the cast a byte of 0x80 or more would shift to a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string abuse_mailto(std::string_view subject, std::string_view body) {
  return "mailto:" + std::string(rendezvous::kAbuseAddress) + "?subject=" + encoded(subject) +
         "&body=" + encoded(body);
}

}  // namespace people

namespace commands {

namespace {

using ojson = nlohmann::ordered_json;
using people::Failure;
using Kind = Failure::Kind;
using SessionBody = std::function<Answer(session::Session&)>;

// The text a program without the People state answers; the shell always
// registers it.
constexpr std::string_view kNoPeople = "the identity is not available in this program";

Answer failed(const Failure& failure) { return Answer::failure(people::failure_json(failure)); }

// Turns a body's outcome into an answer: the failure record, null for a body that has no value, or
// else the value itself.
template <class T>
Answer answer_of(const PeopleResult<T>& outcome) {
  if (!outcome) return failed(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return Answer::value(nullptr);
  } else {
    return Answer::value(*outcome);
  }
}

// The session pointer stays in the frame while body runs, so the reference handed to body is valid
// for the whole call but must not be kept beyond it.
runtime::Task<void> session_then(std::shared_ptr<people::People> people, Responder respond,
                                 SessionBody body) {
  auto session = co_await people->session();
  if (!session) {
    respond(failed(session.error()));
    co_return;
  }
  respond(body(**session));
}

// answer_with_session runs body over the identity session on the runtime
// and answers its outcome, or the session's failure.
void answer_with_session(AppHandle& app, Responder respond, SessionBody body) {
  auto people = app.states().get<people::People>();
  if (!people) {
    respond(failed(Failure::no_identity(std::string(kNoPeople))));
    return;
  }
  // Fetched first, because people is null once it has been moved into the task.
  auto& rt = people->runtime();
  rt.spawn(session_then(std::move(people), std::move(respond), std::move(body)));
}

// Owns the picture's bytes in its frame, where the pool's lambda reads them by reference while the
// coroutine is suspended.
runtime::Task<void> read_on_pool(std::vector<std::uint8_t> bytes, Responder respond) {
  auto& rt = chats::process_runtime();
  // Set before the attempt, so that the empty catch below can leave it as the answer.
  Answer answer = failed(Failure::of(Kind::kNotAPicture));
  try {
    // A named lambda over the frame's bytes: a capturing temporary inside
    // co_await is destroyed twice by this compiler.
    auto read = [&bytes] { return answer_of(read_qr_picture(bytes)); };
    answer = co_await rt.blocking(read);
  } catch (...) {
    // A step that failed reads as no picture.
  }
  respond(std::move(answer));
}

// Takes the facade and the key by value, since the task runs on after add_contact has answered.
// The contact is looked up when the task runs, not when it is spawned.
runtime::Task<void> held_receipts(std::shared_ptr<conversations::Conversations> started,
                                  std::string key) {
  // A key that is no contact (any more) or is blocked gets nothing.
  auto peer = started->contact(key);
  if (!peer) co_return;
  (void)co_await started->messenger().send_delivery_acks(*peer);
}

}  // namespace

ojson me(const session::Session& session) { return session.me(); }

ojson contacts(const session::Session& session) {
  ojson list = ojson::array();
  for (const auto& view : session.contacts()) list.push_back(view);
  return list;
}

PeopleResult<session::ContactView> add_contact(session::Session& session, std::string_view link,
                                               std::string_view name) {
  auto added = session.add_contact(link, name);
  if (added) return std::move(*added);
  // Two causes have kinds of their own, a text that is no address and the user's own address. What
  // remains is reported as not saved, with its detail.
  const auto& why = added.error().value;
  if (std::holds_alternative<session::AddContactError::NotAnAddress>(why)) {
    return qn::fail(Failure::of(Kind::kNotALink));
  }
  if (std::holds_alternative<session::AddContactError::ThatIsYou>(why)) {
    return qn::fail(Failure::of(Kind::kThatIsYou));
  }
  return qn::fail(Failure::not_saved(added.error().detail()));
}

bool send_held_receipts(runtime::Runtime& rt,
                        const std::shared_ptr<conversations::Conversations>& started,
                        std::string key) {
  // A null facade means there is no started stack to send through, and nothing is spawned.
  if (!started) return false;
  rt.spawn(held_receipts(started, std::move(key)));
  return true;
}

PeopleResult<void> contact_rename(session::Session& session, std::string_view key,
                                  std::string_view name) {
  auto renamed = session.rename(key, qn::contacts::trim_white_space(name));
  if (!renamed) return qn::fail(Failure::not_saved(renamed.error()));
  return {};
}

PeopleResult<void> contact_verify(session::Session& session, std::string_view key) {
  auto marked = session.mark_verified(key);
  if (!marked) return qn::fail(Failure::not_saved(marked.error()));
  return {};
}

std::string report_link(session::Session& session, std::string_view key) {
  // Reported is blocked, whether or not the block was new or saved.
  (void)session.block(key);
  // Asked for after the block, and independent of its result, so a key that could not be blocked
  // still yields a link.
  const std::string code = session.code_of(key).value_or(std::string(key));
  // The body ends in two line breaks, encoded as "%0A%0A", so that the user's own text starts
  // below the code.
  return people::abuse_mailto(words::t("report_email_subject", code), code + "\n\n");
}

bool report_block(session::Session& session, std::string_view key) {
  // True says only that the opener started; the block has been made by then and stays even if no
  // mail is sent.
  return external::spawn("xdg-open", report_link(session, key));
}

PeopleResult<std::string> read_qr_picture(std::span<const std::uint8_t> picture) {
  auto text = qr::read_qr(picture);
  if (text) return std::move(*text);
  return qn::fail(Failure::of(text.error() == qr::QrImageError::kNoQrCode ? Kind::kNoCode
                                                                           : Kind::kNotAPicture));
}

void me(AppHandle& app, const Responder& respond) {
  answer_with_session(app, respond, [](session::Session& s) { return Answer::value(me(s)); });
}

void contacts(AppHandle& app, const Responder& respond) {
  answer_with_session(app, respond,
                      [](session::Session& s) { return Answer::value(contacts(s)); });
}

void add_contact(AppHandle& app, std::string link, std::string name, const Responder& respond) {
  // app is captured by reference and used when the task runs, so it has to outlive the tasks
  // spawned from here. link and name are moved in, as the parameters end with this call.
  answer_with_session(app, respond, [&app, link = std::move(link), name = std::move(name)](
                                        session::Session& s) {
    auto added = add_contact(s, link, name);
    if (!added) return failed(added.error());
    // Only a stack that has started already: this neither waits nor starts one.
    auto chats = app.states().get<chats::Chats>();
    // Both the Chats state and a started stack may be absent. The contact is already added at this
    // point, so the answer is the same with or without receipts.
    if (auto live = chats ? chats->started() : nullptr) {
      send_held_receipts(chats->runtime(), live->conversations, added->key);
    }
    return Answer::value(*added);
  });
}

void remove_contact(AppHandle& app, std::string key, const Responder& respond) {
  answer_with_session(app, respond, [key = std::move(key)](session::Session& s) {
    // The session's own result is the answer's value, not a failure; block and unblock below do
    // the same.
    return Answer::value(s.remove_contact(key));
  });
}

void block(AppHandle& app, std::string key, const Responder& respond) {
  answer_with_session(app, respond, [key = std::move(key)](session::Session& s) {
    return Answer::value(s.block(key));
  });
}

void unblock(AppHandle& app, std::string key, const Responder& respond) {
  answer_with_session(app, respond, [key = std::move(key)](session::Session& s) {
    return Answer::value(s.unblock(key));
  });
}

void report_block(AppHandle& app, std::string key, const Responder& respond) {
  answer_with_session(app, respond, [key = std::move(key)](session::Session& s) {
    return Answer::value(report_block(s, key));
  });
}

void contact_rename(AppHandle& app, std::string key, std::string name, const Responder& respond) {
  answer_with_session(app, respond, [key = std::move(key), name = std::move(name)](
                                        session::Session& s) {
    return answer_of(contact_rename(s, key, name));
  });
}

void contact_verify(AppHandle& app, std::string key, const Responder& respond) {
  answer_with_session(app, respond, [key = std::move(key)](session::Session& s) {
    return answer_of(contact_verify(s, key));
  });
}

void read_qr_image(AppHandle&, const Call& call, const Responder& respond) {
  const auto* raw = std::get_if<RawBody>(&call.payload);
  if (!raw) {
    respond(failed(Failure::of(Kind::kNotAPicture)));
    return;
  }
  // The bytes are copied into the task because call belongs to the caller and the reading happens
  // later.
  chats::process_runtime().spawn(read_on_pool(raw->bytes, respond));
}

}  // namespace commands

}  // namespace ostrelid
