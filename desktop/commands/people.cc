#include "desktop/commands/people.h"

#include "core/conversations/conversations.h"
#include "core/qr/qr.h"
#include "core/rendezvous/deployment.h"
#include "core/runtime/runtime.h"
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

std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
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
using Kind = PeopleRefusal::Kind;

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
  const auto& why = added.error().value;
  if (std::holds_alternative<session::AddContactError::NotAnAddress>(why)) {
    return qn::fail(PeopleRefusal::of(Kind::NotALink));
  }
  if (std::holds_alternative<session::AddContactError::ThatIsYou>(why)) {
    return qn::fail(PeopleRefusal::of(Kind::ThatIsYou));
  }
  return qn::fail(PeopleRefusal::of(Kind::NotSaved, added.error().detail()));
}

bool send_held_receipts(runtime::Runtime& rt,
                        const std::shared_ptr<conversations::Conversations>& started,
                        std::string key) {
  if (!started) return false;
  rt.spawn(held_receipts(started, std::move(key)));
  return true;
}

PeopleResult<void> contact_rename(session::Session& session, std::string_view key,
                                  std::string_view name) {
  auto renamed = session.rename(key, qn::contacts::trim_white_space(name));
  if (!renamed) return qn::fail(PeopleRefusal::of(Kind::NotSaved, renamed.error()));
  return {};
}

PeopleResult<void> contact_verify(session::Session& session, std::string_view key) {
  auto marked = session.mark_verified(key);
  if (!marked) return qn::fail(PeopleRefusal::of(Kind::NotSaved, marked.error()));
  return {};
}

std::string report_link(session::Session& session, std::string_view key) {
  // Reported is blocked, whether or not the block was new or saved.
  (void)session.block(key);
  const std::string code = session.code_of(key).value_or(std::string(key));
  return people::abuse_mailto(words::t("report_email_subject", code), code + "\n\n");
}

bool report_block(session::Session& session, std::string_view key) {
  return external::spawn("xdg-open", report_link(session, key));
}

PeopleResult<std::string> read_qr_picture(std::span<const std::uint8_t> picture) {
  auto text = qr::read_qr(picture);
  if (text) return std::move(*text);
  return qn::fail(PeopleRefusal::of(text.error() == qr::QrImageError::kNoQrCode ? Kind::NoCode
                                                                                : Kind::NotAPicture));
}

}  // namespace commands

}  // namespace ostrelid
