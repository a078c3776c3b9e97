#include "desktop/e2e/bus_lab.h"

#include <chrono>
#include <memory>

namespace ostrelid::e2e {

namespace {

// GDBus checks incoming calls against these signatures before the handler runs, so the handler can
// unpack its arguments without testing their type.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 </interface>
</node>)xml";

// Shared by BusClient::call and its completion callback, so it lives until both are finished with
// it.
struct Reply {
  bool done = false;
  GVariant* value = nullptr;
};

}  // namespace

// Takes over the caller's reference and releases it, so the result of call or property can be
// passed in directly; the value must not be used afterwards.
std::string printed(GVariant* value) {
  if (value == nullptr) return "<none>";
  gchar* text = g_variant_print(value, FALSE);
  std::string out(text);
  g_free(text);
  g_variant_unref(value);
  return out;
}

// Tests pred before the clock, so a condition that already holds succeeds even with ms at 0. pred
// may itself pump, as in NotificationDaemon; the deadline is then overrun by as long as that inner
// wait takes.
bool pump_until(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Never blocks for long: the deadline is checked between turns.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

BusClient::BusClient(const std::string& address) {
  // Opens a private connection, not the process-wide shared one, so each client has its own unique
  // bus name and may close it. On failure bus_ stays null and call answers null.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

BusClient::~BusClient() {
  // The signal callbacks hold a plain pointer to this object, so they are removed before it goes
  // away.
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_clear_object(&bus_);
}

// Answers the reply tuple, owned by the caller, or null on an error or timeout. The main context
// keeps running during the wait, so a FakeWatcher in the same process can answer the call.
GVariant* BusClient::call(const std::string& dest, const std::string& path,
                          const std::string& iface, const std::string& method, GVariant* args,
                          int ms) {
  if (bus_ == nullptr) return nullptr;
  auto reply = std::make_shared<Reply>();
  // The callback gets its own shared reference on the heap and deletes it when it runs. If the
  // wait below gives up first, a late callback still writes to live memory.
  auto* held = new std::shared_ptr<Reply>(reply);
  g_dbus_connection_call(
      bus_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, ms, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
        (*r)->value =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        (*r)->done = true;
      },
      held);
  // Waits a second longer than the D-Bus timeout, so that a timeout normally arrives through the
  // callback as a failed call.
  pump_until([&] { return reply->done; }, ms + 1000);
  return std::exchange(reply->value, nullptr);
}

GVariant* BusClient::property(const std::string& dest, const std::string& path,
                              const std::string& iface, const std::string& name) {
  GVariant* reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface.c_str(), name.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* boxed = nullptr;
  // Get wraps its result in a variant; this unwraps it into a new reference that the caller must
  // release.
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

// Lists the top level of a menu as label and id, with "-" for a separator and an empty label where
// none is given. A failed call looks the same as an empty menu.
std::vector<std::pair<std::string, int>> BusClient::menu(const std::string& owner,
                                                         const std::string& path) {
  std::vector<std::pair<std::string, int>> out;
  const char* none[] = {nullptr};
  // Asks from the root item 0, at unlimited depth (-1), with an empty name list that stands for
  // all properties.
  GVariant* reply = call(owner, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none));
  if (reply == nullptr) return out;
  // The reply is a revision and the root item; an item is its id, its properties and its children,
  // hence child 1 and then child 2.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const char* label = nullptr;
    const char* type = nullptr;
    // "&s" lends a pointer into props, so the label is copied into out before props is released.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    out.emplace_back(g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : ""), id);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Returns once the menu's owner has replied or the call has failed; the two cases are not told
// apart.
void BusClient::click(const std::string& owner, const std::string& path, int id) {
  GVariant* reply = call(owner, path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply) g_variant_unref(reply);
}

// Null sender and path match the signal from any program and object. Each one is stored as its
// name and printed arguments, such as "ActionInvoked (7, 'default')". The callback keeps this, so
// the client must stay at its address.
void BusClient::subscribe(const std::string& iface, const std::string& member) {
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus_, nullptr, iface.c_str(), member.c_str(), nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name,
          GVariant* args, gpointer self) {
        gchar* text = g_variant_print(args, FALSE);
        static_cast<BusClient*>(self)->signals_.push_back(std::string(name) + " " + text);
        g_free(text);
      },
      this, nullptr));
}

FakeWatcher::FakeWatcher(const std::string& address) : client_(address) {
  if (client_.connection() == nullptr) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
          GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* item = nullptr;
          g_variant_get(args, "(&s)", &item);
          // Keeps the sender's unique name beside the argument, since the two together tell who
          // registered what.
          static_cast<FakeWatcher*>(self)->items_.emplace_back(sender, item);
        }
        // Both methods return nothing, so one empty reply serves them; without it the caller would
        // wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
          gpointer) -> GVariant* {
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
          return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The remaining property is the list of items, which reads as empty even after
        // registrations; those are kept in items_.
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  // The object is registered before the name is requested, so a program that reacts to the name
  // finds the object already there.
  object_ = g_dbus_connection_register_object(client_.connection(), "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
  g_dbus_node_info_unref(node);
  name_ = g_bus_own_name_on_connection(
      client_.connection(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<FakeWatcher*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
  // The name is granted asynchronously. If another program holds it, the request stays queued and
  // owned_ is still false after ten seconds.
  pump_until([&] { return owned_; }, 10000);
}

FakeWatcher::~FakeWatcher() {
  // Gives up the name before the object behind it. Both go before client_, a member, closes the
  // connection they use. Zero is never a valid id.
  if (name_) g_bus_unown_name(name_);
  if (object_) g_dbus_connection_unregister_object(client_.connection(), object_);
}

NotificationDaemon::NotificationDaemon(const Env& env, const std::string& capabilities,
                                       const std::string& log) {
  const std::string params = R"({"capabilities": ")" + capabilities + R"("})";
  child_ = Child({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                  params},
                 env, log);
  client_ = std::make_unique<BusClient>(env.at("DBUS_SESSION_BUS_ADDRESS"));
  // The mock starts in its own process and needs time to reach the bus, so its name is polled for
  // up to 15 seconds. The question goes to the bus itself, which does not start a service by being
  // asked.
  ready_ = pump_until(
      [&] {
        GVariant* owner = client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner",
                                        g_variant_new("(s)", "org.freedesktop.Notifications"));
        bool has = false;
        if (owner) {
          g_variant_get(owner, "(b)", &has);
          g_variant_unref(owner);
        }
        return has;
      },
      15000);
}

// Answers the summary and body of each Notify call the mock has logged since it started or was
// last cleared.
std::vector<std::pair<std::string, std::string>> NotificationDaemon::notes() {
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* calls = client_->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (calls == nullptr) return out;
  GVariantIter* it = nullptr;
  g_variant_get(calls, "(a(tsav))", &it);
  guint64 when = 0;
  const char* method = nullptr;
  GVariantIter* args = nullptr;
  while (g_variant_iter_next(it, "(t&sav)", &when, &method, &args)) {
    std::vector<std::string> texts;
    GVariant* arg = nullptr;
    while (g_variant_iter_next(args, "v", &arg)) {
      // Arguments that are not strings become empty text so that positions hold: in Notify, 1 is
      // the numeric id to replace, 3 the summary and 4 the body.
      texts.push_back(g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)
                          ? g_variant_get_string(arg, nullptr)
                          : "");
      g_variant_unref(arg);
    }
    // Each turn of the outer loop allocates a new iterator for the arguments, which has to be
    // freed here.
    g_variant_iter_free(args);
    if (g_strcmp0(method, "Notify") == 0 && texts.size() >= 5)
      out.emplace_back(texts[3], texts[4]);
  }
  g_variant_iter_free(it);
  g_variant_unref(calls);
  return out;
}

void NotificationDaemon::clear() {
  if (GVariant* r = client_->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.DBus.Mock", "ClearCalls", nullptr))
    g_variant_unref(r);
}

// Defines a method on the mock, with code as the Python body it runs when called. The empty
// interface name stands for the mock's main interface. False means that the mock did not accept
// the definition or did not reply.
bool NotificationDaemon::answer(const std::string& method, const std::string& in_sig,
                                const std::string& out_sig, const std::string& code) {
  GVariant* r = client_->call(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "AddMethod",
      g_variant_new("(sssss)", "", method.c_str(), in_sig.c_str(), out_sig.c_str(), code.c_str()));
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace ostrelid::e2e
