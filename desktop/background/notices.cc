#include "desktop/background/notices.h"

#include <algorithm>

#include "desktop/app_context.h"
#include "desktop/words.h"

namespace ostrelid::background {

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

// The exact texts the calls service gives a received call that was missed.
constexpr std::string_view kMissedSummaries[] = {"Missed call", "Missed call while busy",
                                                 "Missed call (silenced)"};

GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, const char* reply) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, dest, path, iface, method, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return answer;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Notifier::Notifier(GDBusConnection* bus) : bus_(bus) {
  if (bus_) g_object_ref(bus_);
}

Notifier::~Notifier() { g_clear_object(&bus_); }

std::optional<std::pair<std::string, bool>> Notifier::server() {
  GVariant* owner = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kServer),
                         "(s)");
  if (owner == nullptr) return std::nullopt;
  const char* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  const std::string now = name;
  g_variant_unref(owner);
  std::lock_guard lock(mutex_);
  if (now == owner_) return std::pair{now, markup_};
  // A server that cannot tell what it renders is taken to render markup:
  // escaping is then at worst visible, never the peer's own styling.
  markup_ = true;
  if (GVariant* caps = call(bus_, now.c_str(), kPath, kServer, "GetCapabilities", nullptr, "(as)")) {
    markup_ = false;
    GVariantIter* it = nullptr;
    g_variant_get(caps, "(as)", &it);
    const char* cap = nullptr;
    while (g_variant_iter_next(it, "&s", &cap)) {
      if (g_strcmp0(cap, "body-markup") == 0) markup_ = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(caps);
  }
  owner_ = now;
  return std::pair{now, markup_};
}

bool Notifier::show(const Notice& notice) {
  if (bus_ == nullptr) return false;
  const auto server = this->server();
  if (!server) return false;
  // Sent to the owner that was asked, so a server that took the name since
  // never gets a body judged for another.
  const auto& [owner, markup] = *server;
  const std::string body = markup ? escape_markup(notice.body) : notice.body;
  const std::string app(app::kProductName);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", notice.title.c_str(),
                                 body.c_str(), &actions, &hints, -1);
  GVariant* answer = call(bus_, owner.c_str(), kPath, kServer, "Notify", args, "(u)");
  if (answer == nullptr) return false;
  g_variant_unref(answer);
  return true;
}

std::optional<Notice> message_notice(std::span<const chat::ChatLine> changed, bool news,
                                     const settings::Settings& settings,
                                     const std::optional<std::string>& name) {
  using chat::Kind;
  if (!news) return std::nullopt;
  const auto newest = std::find_if(changed.rbegin(), changed.rend(), [](const auto& line) {
    return !line.mine && (line.kind == Kind::kText || line.kind == Kind::kImage ||
                          line.kind == Kind::kFile || line.kind == Kind::kLocation);
  });
  if (newest == changed.rend()) return std::nullopt;
  const std::string generic = words::t("notif_message_title");
  if (!settings.message_preview || settings.app_lock)
    return Notice{generic, words::t("notif_message_text")};
  Notice notice{name.value_or(generic), ""};
  switch (newest->kind) {
    case Kind::kImage: notice.body = words::t("home_photo_preview"); break;
    case Kind::kFile: notice.body = words::t("home_file_preview"); break;
    case Kind::kLocation: notice.body = words::t("home_location_preview"); break;
    default: notice.body = newest->ttl_sec > 0 ? generic : newest->text;
  }
  return notice;
}

std::optional<Notice> missed_notice(const chat::ChatLine& line, bool app_lock,
                                    const std::optional<std::string>& name) {
  if (line.mine || line.kind != chat::Kind::kCall) return std::nullopt;
  if (std::find(std::begin(kMissedSummaries), std::end(kMissedSummaries), line.text) ==
      std::end(kMissedSummaries))
    return std::nullopt;
  const std::string title = words::t("notif_missed_title");
  if (name && !app_lock) return Notice{title, words::t("notif_missed_from", *name)};
  return Notice{title, title};
}

void Notices::announce(const std::string& key, std::span<const chat::ChatLine> changed,
                       bool news) {
  if (surface_.window_exists()) return;  // the page notifies by itself
  if (!news) return;
  const auto settings = surface_.settings();
  const bool named = settings.message_preview && !settings.app_lock;
  const auto name = named ? surface_.name_of(key) : std::nullopt;
  if (auto notice = message_notice(changed, news, settings, name)) notifier_->show(*notice);
}

void Notices::ringing() {
  if (surface_.window_exists()) return;
  surface_.show_soon();
  notifier_->show({words::t("notif_incoming_title"), words::t("notif_incoming_text")});
}

void Notices::missed(const std::string& peer, const chat::ChatLine& line) {
  if (line.mine || line.kind != chat::Kind::kCall) return;
  if (surface_.window_exists() && surface_.window_focused()) return;
  const auto name = surface_.name_of(peer);
  if (auto notice = missed_notice(line, surface_.settings().app_lock, name))
    notifier_->show(*notice);
}

}  // namespace ostrelid::background

namespace ostrelid::chats {

std::optional<std::pair<ResendTrigger, std::string>> call_trigger(
    const std::optional<std::string>& previous, std::string_view phase,
    const std::string& view_key) {
  if (phase == "idle" || phase == "ended") {
    if (previous) return std::pair{ResendTrigger::kCallDown, *previous};
    return std::nullopt;
  }
  if (phase == "active" && previous != view_key)
    return std::pair{ResendTrigger::kCallUp, view_key};
  return std::nullopt;
}

}  // namespace ostrelid::chats
