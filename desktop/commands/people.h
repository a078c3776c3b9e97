// The people commands: the own card, the contact book, blocking and
// reporting, and a contact link read from a QR picture. Each body works on
// the identity session it is handed; obtaining the session (and its
// failures) is the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/session/session.h"
#include "desktop/commands/router.h"
#include "desktop/core/people.h"
#include "engine/base/result.h"

namespace ostrelid::conversations {
class Conversations;
}
namespace ostrelid::runtime {
class Runtime;
}

namespace ostrelid::people {

// abuse_mailto: "mailto:", the abuse-report address, "?subject=", the
// subject, "&body=", the body, both percent-encoded byte by byte with only
// A-Z, a-z, 0-9, "-", ".", "_" and "~" left as they are.
std::string abuse_mailto(std::string_view subject, std::string_view body);

}  // namespace ostrelid::people

namespace ostrelid::commands {

template <class T>
using PeopleResult = qn::Result<T, people::Failure>;

nlohmann::ordered_json me(const session::Session& session);
nlohmann::ordered_json contacts(const session::Session& session);

// add_contact takes a pasted link, grouped code or 64 hex digits.
PeopleResult<session::ContactView> add_contact(session::Session& session, std::string_view link,
                                               std::string_view name);
// send_held_receipts spawns, only when a started stack's facade is given,
// the task that sends key the delivery receipts held back while it was no
// contact; the command does not wait for it. Answers whether it spawned.
bool send_held_receipts(runtime::Runtime& rt,
                        const std::shared_ptr<conversations::Conversations>& started,
                        std::string key);

// contact_rename trims the name of white space at both ends.
PeopleResult<void> contact_rename(session::Session& session, std::string_view key,
                                  std::string_view name);
PeopleResult<void> contact_verify(session::Session& session, std::string_view key);

// report_link blocks key (whatever that answers) and answers the abuse
// report's mail link: the key's grouped code, or the key text itself when
// it is no key, in the subject and the body.
std::string report_link(session::Session& session, std::string_view key);
// report_block hands report_link's link to "xdg-open" as its one argument;
// true when the opener started.
bool report_block(session::Session& session, std::string_view key);

// read_qr_picture answers the text of the picture's first QR code as it
// stands: NotAPicture for bytes that are no picture, NoCode without a code.
PeopleResult<std::string> read_qr_picture(std::span<const std::uint8_t> picture);

// The commands as the router hands them over, arguments decoded. Each runs
// as a task on the process runtime, awaits the identity session (its
// failures are the answer) and answers the body's outcome.
void me(AppHandle& app, const Responder& respond);
void contacts(AppHandle& app, const Responder& respond);
void add_contact(AppHandle& app, std::string link, std::string name,
                         const Responder& respond);
void remove_contact(AppHandle& app, std::string key, const Responder& respond);
void block(AppHandle& app, std::string key, const Responder& respond);
void unblock(AppHandle& app, std::string key, const Responder& respond);
void report_block(AppHandle& app, std::string key, const Responder& respond);
void contact_rename(AppHandle& app, std::string key, std::string name,
                            const Responder& respond);
void contact_verify(AppHandle& app, std::string key, const Responder& respond);
// read_qr_image reads a raw body on the blocking pool; a JSON payload is
// NotAPicture.
void read_qr_image(AppHandle& app, const Call& call, const Responder& respond);

}  // namespace ostrelid::commands
