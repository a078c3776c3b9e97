// Session-bus peers for tests of the tray and the notifications: a client
// connection that pumps the main context while it waits, a fake
// status-notifier watcher, and the notification daemon of dbusmock (a child
// stopped by its own id).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/e2e/desktop_lab.h"

namespace ostrelid::e2e {

// printed answers a value in GVariant text and frees it; "<none>" for null.
std::string printed(GVariant* value);

// pump_until runs the default main context until pred holds, up to ms.
bool pump_until(const std::function<bool()>& pred, int ms);

// A private connection to the bus at address; its calls pump the default
// main context while they wait, so objects served by this process answer.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  GDBusConnection* connection() const { return bus_; }

  // call answers the reply (owned), or null on an error.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, int ms = 10000);
  // property answers one property's value (owned), or null.
  GVariant* property(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& name);
  // menu answers the labels of a menu's top level ("-" for a separator)
  // with their ids.
  std::vector<std::pair<std::string, int>> menu(const std::string& owner, const std::string& path);
  // click sends a menu entry's "clicked" event.
  void click(const std::string& owner, const std::string& path, int id);
  // subscribe records every signal of iface and member as its arguments.
  void subscribe(const std::string& iface, const std::string& member);
  std::vector<std::string> signals() const { return signals_; }

 private:
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::vector<std::string> signals_;  // "member args" in GVariant text
};

// FakeWatcher owns org.kde.StatusNotifierWatcher and records the items
// that register with it.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address);
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;
  bool owned() const { return owned_; }
  // registered answers the (sender, argument) pairs so far.
  const std::vector<std::pair<std::string, std::string>>& registered() const { return items_; }

 private:
  BusClient client_;
  guint object_ = 0;
  guint name_ = 0;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// NotificationDaemon: dbusmock's notification server with the given
// capabilities ("body body-markup").
class NotificationDaemon {
 public:
  NotificationDaemon(const Env& env, const std::string& capabilities, const std::string& log);
  bool ready() const { return ready_; }
  // notes answers every Notify so far as (summary, body).
  std::vector<std::pair<std::string, std::string>> notes();
  void clear();
  // answer makes a method of the server's interface run Python code (the
  // mock's "args" in, "ret" out); a raised error is its answer.
  bool answer(const std::string& method, const std::string& in_sig, const std::string& out_sig,
              const std::string& code);

 private:
  Child child_;
  std::unique_ptr<BusClient> client_;
  bool ready_ = false;
};

}  // namespace ostrelid::e2e
