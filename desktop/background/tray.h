// The tray: our own status-notifier item on the session bus with its menu
// ("Open Ostrelid", a separator, "Quit Ostrelid"), the unread count in its
// tooltip and picture, and the launcher's badge.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/background/badge.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace ostrelid::background {

// The object paths of the item and of its menu.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The two live menu entries; retitled in place, only on the main loop.
struct TrayItems {
  DbusmenuMenuitem* open = nullptr;
  DbusmenuMenuitem* quit = nullptr;
  void retitle();  // from the shell language
};

class Tray {
 public:
  struct Handlers {
    std::function<void()> show;  // left click and "open"
    std::function<void()> quit;  // "quit"
  };

  // build exports the item and its menu on bus and registers with the
  // watcher whenever one is on the bus. Answers null with error set when
  // the item cannot be exported. icon: the default picture, when there is one.
  static std::unique_ptr<Tray> build(GDBusConnection* bus, Handlers handlers,
                                     std::optional<Picture> icon, std::string& error);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::shared_ptr<TrayItems> items() const { return items_; }
  const std::optional<Picture>& icon() const { return icon_; }

  // mark_unread shows n unread conversations: tooltip and picture here, and
  // the launcher's badge when window says a window exists.
  void mark_unread(std::uint64_t n, bool window);

  std::string tooltip() const { return tooltip_; }

 private:
  Tray(GDBusConnection* bus, Handlers handlers, std::optional<Picture> icon);
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, GDBusMethodInvocation*, gpointer);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char*, GError**, gpointer);
  void register_with(const char* watcher_owner);
  void signal(const char* name);
  GVariant* pixmap() const;

  GDBusConnection* bus_;
  Handlers handlers_;
  std::optional<Picture> icon_;
  Picture shown_;  // the picture now on the item
  std::string tooltip_;
  std::shared_ptr<TrayItems> items_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  guint object_ = 0;
  guint watch_ = 0;
};

// launcher_badge sends the launcher's badge for our desktop entry: the
// count, shown when n > 0.
void launcher_badge(GDBusConnection* bus, std::uint64_t n);

}  // namespace ostrelid::background
