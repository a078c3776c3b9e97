// Our web-view shell over GTK 3 and WebKitGTK: the one window and its web
// view, the page's own scheme serving the embedded files, the command
// bridge scheme, events to every view, page channels and managed states.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/commands/router.h"

namespace ostrelid::shell {

struct Options {
  bool automation = false;  // driven by WebKitWebDriver
};

// Set in a test's environment, with automation: WebKit's stand-in camera.
inline constexpr const char* kMockCamera = "OSTRELID_TEST_MOCK_CAMERA";

// A web notification raised by the page: its title and body.
using WebNotify = std::function<void(std::string title, std::string body)>;

class Shell final : public commands::AppHandle {
 public:
  Shell(GtkApplication* app, std::string data_dir, Options options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // AppHandle
  std::optional<std::string> data_dir(std::string& error) override;
  commands::States& states() override { return states_; }
  std::shared_ptr<commands::Channel> channel(std::uint64_t id) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  // emit sends an event to every view; never fails the caller. Callable from
  // any thread: events are queued and handed to the views on the main loop,
  // in the order the emits returned. Emitting threads must be stopped before
  // the shell is destroyed.
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override;
  std::vector<std::shared_ptr<commands::Window>> windows() override;
  std::shared_ptr<commands::Window> calling_window() override;

  // show raises the window "main", or builds it anew when it is absent.
  void show();
  // show_soon posts show() to the main loop; callable from any thread.
  void show_soon();

  int exit_code() const { return exit_code_; }

  // From any thread: whether the window "main" exists, and whether it is
  // both visible and focused.
  bool window_exists() const { return window_present_.load(); }
  bool window_focused() const { return window_present_.load() && window_active_.load(); }

  // on_web_notification routes the page's web notifications (our origin
  // only is allowed to raise them).
  void on_web_notification(WebNotify notify) { web_notify_ = std::move(notify); }

 private:
  struct PullKey {
    WebKitWebView* view;
    std::uint64_t id;
    auto operator<=>(const PullKey&) const = default;
  };
  struct Pipe {
    std::shared_ptr<commands::Channel> channel;
    WebKitURISchemeRequest* waiting = nullptr;  // a pull held until a message comes
  };

  WebKitWebView* make_view();
  void forget_view(WebKitWebView* view);
  void close_channels(WebKitWebView* view);

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_bridge_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_page(WebKitURISchemeRequest* request);
  void serve_bridge(WebKitURISchemeRequest* request);
  void serve_pull(WebKitURISchemeRequest* request, WebKitWebView* view, std::uint64_t id);
  void answer_pull(const PullKey& key);
  // deliver_events hands every queued event to the views (main loop only).
  void deliver_events();

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  GtkApplication* app_;
  std::string data_dir_;
  Options options_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::set<WebKitWebView*> views_;
  WebKitWebView* calling_view_ = nullptr;  // the view whose command is being dispatched
  std::map<PullKey, Pipe> pipes_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;  // name, payload JSON
  guint events_source_ = 0;  // the posted delivery, while one is pending
  commands::States states_;
  int exit_code_ = 0;
  std::atomic<bool> window_present_{false};
  std::atomic<bool> window_active_{false};
  WebNotify web_notify_;
  friend struct ShellAccess;
};

// command_name decodes the percent escapes of a bridge path once (the page
// encodes every command name); anything that is not an escape stays as it is.
std::string command_name(std::string_view path);

// preferred_languages answers the process locale's languages as tags
// ("fr-CA", "fr"), most wanted first, for the page's navigator.languages.
std::vector<std::string> preferred_languages();

// The number of messages a channel holds before a send is refused.
inline constexpr std::size_t kChannelCapacity = 32;

}  // namespace ostrelid::shell
