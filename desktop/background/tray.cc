#include "desktop/background/tray.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "desktop/app_context.h"
#include "desktop/words.h"

namespace ostrelid::background {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

DbusmenuMenuitem* entry(const char* key) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, words::t(key).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
  return item;
}

}  // namespace

void TrayItems::retitle() {
  dbusmenu_menuitem_property_set(open, DBUSMENU_MENUITEM_PROP_LABEL,
                                 words::t("desktop_tray_open").c_str());
  dbusmenu_menuitem_property_set(quit, DBUSMENU_MENUITEM_PROP_LABEL,
                                 words::t("desktop_tray_quit").c_str());
}

Tray::Tray(GDBusConnection* bus, Handlers handlers, std::optional<Picture> icon)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      handlers_(std::move(handlers)),
      icon_(std::move(icon)),
      tooltip_(app::kProductName) {
  if (icon_) shown_ = *icon_;
}

std::unique_ptr<Tray> Tray::build(GDBusConnection* bus, Handlers handlers,
                                  std::optional<Picture> icon, std::string& error) {
  if (bus == nullptr) {
    error = "no session bus for the tray";
    return nullptr;
  }
  std::unique_ptr<Tray> tray(new Tray(bus, std::move(handlers), std::move(icon)));
  auto items = std::make_shared<TrayItems>();
  items->open = entry("desktop_tray_open");
  items->quit = entry("desktop_tray_quit");
  DbusmenuMenuitem* separator = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE,
                                 DBUSMENU_CLIENT_TYPES_SEPARATOR);
  tray->root_ = dbusmenu_menuitem_new();
  dbusmenu_menuitem_child_append(tray->root_, items->open);
  dbusmenu_menuitem_child_append(tray->root_, separator);
  dbusmenu_menuitem_child_append(tray->root_, items->quit);
  g_object_unref(separator);
  Tray* self = tray.get();
  g_signal_connect(items->open, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer t) {
                     static_cast<Tray*>(t)->handlers_.show();
                   }),
                   self);
  g_signal_connect(items->quit, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer t) {
                     static_cast<Tray*>(t)->handlers_.quit();
                   }),
                   self);
  tray->items_ = std::move(items);

  GError* failure = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &failure);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  if (node != nullptr) {
    tray->object_ = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable,
                                                      self, nullptr, &failure);
    g_dbus_node_info_unref(node);
  }
  if (tray->object_ == 0) {
    error = failure ? failure->message : "the tray item could not be exported";
    g_clear_error(&failure);
    return nullptr;
  }
  tray->server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(tray->server_, tray->root_);
  tray->watch_ = g_bus_watch_name_on_connection(
      bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* owner, gpointer t) {
        static_cast<Tray*>(t)->register_with(owner);
      },
      nullptr, self, nullptr);
  return tray;
}

Tray::~Tray() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  g_clear_object(&server_);
  if (items_) {
    g_clear_object(&items_->open);
    g_clear_object(&items_->quit);
  }
  g_clear_object(&root_);
  g_clear_object(&bus_);
}

void Tray::register_with(const char* watcher_owner) {
  // Watchers take the item's bus name and look for it at kItemPath.
  g_dbus_connection_call(bus_, watcher_owner, "/StatusNotifierWatcher", kWatcher,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(bus_)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void Tray::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  // A left click: the other clicks and the wheel do nothing.
  if (g_strcmp0(method, "Activate") == 0) static_cast<Tray*>(self)->handlers_.show();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* Tray::pixmap() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (shown_.width > 0 && shown_.height > 0) {
    const auto argb = to_argb(shown_);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(shown_.width),
                          static_cast<gint32>(shown_.height), bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* Tray::on_property(GDBusConnection*, const char*, const char*, const char*,
                            const char* name, GError**, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const std::string product(app::kProductName);
  const std::string_view p(name);
  if (p == "Category") return g_variant_new_string("Communications");
  if (p == "Id") return g_variant_new_string("main");
  if (p == "Title") return g_variant_new_string(product.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // Without a picture of our own, the host draws its default one.
  if (p == "IconName") return g_variant_new_string(self->icon_ ? "" : "mail-message-new");
  if (p == "IconPixmap") return self->pixmap();
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &none, self->tooltip_.c_str(), "");
  }
  return nullptr;
}

void Tray::signal(const char* name) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

void Tray::mark_unread(std::uint64_t n, bool window) {
  tooltip_ = tooltip_for(n);
  signal("NewToolTip");
  if (icon_) {
    // Drawn into a fresh copy each time: the default picture stays plain.
    shown_ = *icon_;
    if (n > 0) draw_badge(shown_);
    signal("NewIcon");
  }
  if (window) launcher_badge(bus_, n);
}

void launcher_badge(GDBusConnection* bus, std::uint64_t n) {
  const std::string uri = "application://" + std::string(app::kIdentifier) + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(n)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(n > 0));
  g_dbus_connection_emit_signal(bus, nullptr, "/app/ostrelid/desktop/launcher",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
}

}  // namespace ostrelid::background
