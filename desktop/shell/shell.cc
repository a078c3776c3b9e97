/*
 * Hosts the web interface in a GTK window and connects its pages to the program's commands. One
 * URI scheme serves the embedded files; the other takes POST requests, which serve_bridge turns
 * into a command call or a channel pull. Data reaches a page as the answer to a request, as a
 * batch of events passed to a script function in each view, or as a channel message given to a
 * waiting pull. window_, views_, pipes_ and calling_view_ are used without a lock and belong to
 * the main loop. Other threads get there by queuing a source on it, and the event queue has a
 * mutex.
 */
#include "desktop/shell/shell.h"

#include <libsoup/soup.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "desktop/app_context.h"
#include "desktop/assets.h"

namespace ostrelid::shell {

namespace {

// The largest request body the bridge takes (files come as raw bodies).
constexpr gsize kMaxBody = commands::kMaxRequestBytes;

const std::string& page_origin() {
  static const std::string origin(app::kOrigin);
  return origin;
}

std::string start_page() { return std::string(app::kOrigin) + "/"; }

// The page and the bridge have different schemes, so each answer is cross-origin: without the
// allowed origin the page could not read it, and without the exposed names it could not see our
// own headers. The caller owns the result; respond takes it over.
SoupMessageHeaders* bridge_headers() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin().c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "x-ostrelid-answer, x-ostrelid-index, x-ostrelid-end");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  return headers;
}

// Finishes request with a body, a status and the given headers (taken).
void respond(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body,
             SoupMessageHeaders* headers) {
  // The GBytes borrows the string's buffer instead of copying it, so the string lives on the heap
  // until the free function runs after the last reader is done.
  auto* copy = new std::string(std::move(body));
  const auto size = static_cast<gint64>(copy->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  if (headers) {
    // With headers of its own, the response's type is read from them.
    soup_message_headers_replace(headers, "Content-Type", std::string(mime).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond_json(WebKitURISchemeRequest* request, int status, std::string json) {
  SoupMessageHeaders* headers = bridge_headers();
  soup_message_headers_append(headers, "x-ostrelid-answer", "json");
  respond(request, status, "application/json", std::move(json), headers);
}

// An answer this large (the list of a thousand conversations) was built on
// a core thread, whose malloc arena keeps what it freed: a second after it
// is out, what is free goes back to the system. Once for a burst of them
// (the list is asked for again on every arrival): a trim takes the main
// loop about a millisecond.
constexpr std::size_t kLargeAnswer = 256 * 1024;

// pending is both the source id and the flag that a trim is due. The second runs from the first
// large answer and later ones do not extend it: three within that second lead to one trim. It has
// no lock, so call it on the main loop only.
void trim_soon() {
  static guint pending = 0;
  if (pending != 0) return;
  pending = g_timeout_add_seconds(1, [](gpointer) -> gboolean {
    malloc_trim(0);
    pending = 0;
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Gives a complete JSON document, quotes included. Bytes that are not valid UTF-8 are replaced;
// with the default handler dump would throw on them.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the whole request body; none when it is larger than kMaxBody.
std::optional<std::vector<std::uint8_t>> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body is no error: it gives an empty vector, which serve_bridge later
  // treats as a call without arguments.
  if (stream == nullptr) return body;
  std::uint8_t chunk[64 * 1024];
  bool whole = true;
  for (;;) {
    const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n == 0) break;
    // Tested before the chunk is added, so body never grows past kMaxBody. A failed read ends the
    // same way, with no partial body handed on.
    if (n < 0 || body.size() + static_cast<gsize>(n) > kMaxBody) {
      whole = false;
      break;
    }
    body.insert(body.end(), chunk, chunk + n);
  }
  g_object_unref(stream);
  // The last bytes read are still in this stack buffer, and they may belong to a secret.
  explicit_bzero(chunk, sizeof chunk);
  if (!whole) {
    explicit_bzero(body.data(), body.size());
    return std::nullopt;
  }
  return body;
}

// Overwrites every text of a JSON request once its command has taken what
// it needs, so that a secret in it (a code to copy) leaves no copy behind.
void wipe(std::string& text) { explicit_bzero(text.data(), text.capacity()); }

// Goes down through arrays and objects to every string value. Iterating an object yields its
// values, so its keys are left as they are, and so are numbers and booleans.
void wipe(nlohmann::json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe(item);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in one pass: "a%2Fb" gives "a/b", since 2 * 16 + 15 = 47 is the slash. A '%' without two
// hex digits after it is kept as it stands, as in "50%" or "%zz". Decoded text is not looked at
// again, so "%2541" gives "%41", not "A".
std::string command_name(std::string_view path) {
  std::string name;
  name.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const int high = path[i] == '%' && i + 2 < path.size() ? hex_digit(path[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(path[i + 2]) : -1;
    if (low >= 0) {
      name.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      name.push_back(path[i]);
    }
  }
  return name;
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit's default handling; TRUE, as returned further down, says
  // that it has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The slash at the end matters: without it, an address whose host merely begins with our host's
  // name would match the prefix too.
  const std::string own = page_origin() + "/";
  if (uri != nullptr && std::strncmp(uri, own.c_str(), own.size()) == 0) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

bool own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string own = page_origin() + "/";
  return uri != nullptr && std::strncmp(uri, own.c_str(), own.size()) == 0;
}

// The camera alone: a request that also wants a microphone is refused.
bool video_only(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  return webkit_user_media_permission_is_for_video_device(media) &&
         !webkit_user_media_permission_is_for_audio_device(media);
}

// Every request is refused, but for our own page in our own view:
// notifications (it announces messages while it lacks the focus), the
// camera without sound (photos and QR codes), and the device names, by
// which the camera setting picks its camera.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The type is only half of the test: own_page looks at the address the view shows now, so a
  // wanted permission is still denied when the view is anywhere else.
  const bool wanted = WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) || video_only(request) ||
                      WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (wanted && own_page(view)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Returning no widget refuses the new window a page asks for.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Queues fn on the main loop, behind everything queued before it.
void queue_on_loop(std::function<void()> fn) {
  // The function outlives this call, so it moves to the heap. The destroy notice frees it, which
  // also covers a source that is removed before it ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A window of ours as command bodies see it. GTK 3 has no content
// protection, so only switching it off can succeed.
class ShellWindow final : public commands::Window {
 public:
  std::optional<std::string> protect_content(bool on) override {
    if (on) return std::string(commands::kNoContentProtection);
    return std::nullopt;
  }
};

// The page's own menus handle their event themselves; this is only the
// engine's default menu (Save as, Reload, Inspect), which is never shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// No command of ours starts a download: a link, a `download` attribute or
// a script must not write into the user's folders.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// The window icon: the embedded emblem at 32 by 32.
GdkPixbuf* window_icon() {
  for (const auto& asset : assets::table()) {
    // The first table entry with this start and end decides: if it cannot be loaded, the result is
    // null and no later entry is tried.
    if (!asset.path.starts_with("/assets/icon-") || !asset.path.ends_with(".png")) continue;
    auto file = assets::find(asset.path);
    if (!file) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    // Must come before the first write, so that the loader scales the image while decoding it.
    gdk_pixbuf_loader_set_size(loader, 32, 32);
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->content.data()),
                                file->content.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      icon = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf, so a reference is taken before the loader goes. The caller has
      // to release it.
      if (icon) g_object_ref(icon);
    }
    g_object_unref(loader);
    return icon;
  }
  return nullptr;
}

}  // namespace

// Keeps the system's order of preference and turns locale names into language tags. From
// "de_DE.UTF-8", "de_DE", "de.UTF-8", "de" and "C" it makes "de-DE" and "de": names with an
// encoding or a modifier are skipped, as are the two that name no language. The result may be
// empty.
std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  for (const char* const* name = g_get_language_names(); *name; ++name) {
    std::string tag(*name);
    if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
    for (char& c : tag) c = c == '_' ? '-' : c;
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  return out;
}

Shell::Shell(GtkApplication* app, std::string data_dir, Options options)
    : app_(app), data_dir_(std::move(data_dir)), options_(options) {
  const std::string web_data = data_dir_ + "/web";
  const std::string web_cache = data_dir_ + "/web-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // WebKit wants this set before the context starts its first web process, so it stands ahead of
  // any view.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  const auto languages = preferred_languages();
  // Holds pointers into the strings of languages, which must stay unchanged until the call below;
  // the null entry ends the list.
  std::vector<const char*> names;
  for (const auto& name : languages) names.push_back(name.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context_, names.data());
  // This model turns WebKit's caching off, which saves memory; the pages come from inside the
  // program anyway.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page finds notifications granted: the desktop asks no permission.
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(start_page().c_str());
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(context_, allowed, nullptr);
  // Frees the list alone; the origin in it is released separately on the next line.
  g_list_free(allowed);
  webkit_security_origin_unref(own);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  const std::string scheme(app::kScheme), ipc(app::kIpcScheme);
  // Without this the page would not count as a secure context, which WebKit requires for features
  // such as the camera.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  // The page calls the bridge across origins, and such requests are let through only to schemes
  // registered for CORS.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
  // Both handlers get this as a bare pointer, so the Shell must outlive any request made through
  // the context.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, ipc.c_str(), on_bridge_request, this, nullptr);

  g_signal_connect(context_, "download-started", G_CALLBACK(on_download), nullptr);
  // Every window that sets no icon of its own shows the emblem.
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

Shell::~Shell() {
  {
    const std::lock_guard lock(events_mutex_);
    // The queued delivery holds a bare pointer to this object. deliver_events sets the id back to
    // zero when it runs, so a nonzero id names a source that is still pending.
    if (events_source_ != 0) g_source_remove(events_source_);
  }
  for (auto& [key, pipe] : pipes_) {
    // A sender shares ownership of its channel, so dropping our entry would not stop it; closing
    // the channel does.
    pipe.channel->close();
    if (pipe.waiting) g_object_unref(pipe.waiting);
  }
  g_clear_object(&context_);
}

std::optional<std::string> Shell::data_dir(std::string& error) {
  if (data_dir_.empty()) {
    error = "unknown path";
    return std::nullopt;
  }
  return data_dir_;
}

void Shell::exit(int code) {
  // g_application_quit takes no exit status, so the code is kept here.
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_));
}

WebKitWebView* Shell::make_view() {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically",
      FALSE, "enable-webgl", TRUE, "enable-media-stream", TRUE, nullptr);
  // Tests get a camera where no device can exist: WebKit's stand-in
  // devices, only for a program driven by automation that asks for them.
  if (options_.automation && std::getenv(kMockCamera) != nullptr) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
  // Built with g_object_new because the context and the automation flag can be set only while the
  // view is being constructed.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "settings", settings, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Membership in views_ is what lets a view use the bridge and receive events. The set holds bare
  // pointers, so the destroy handler below has to take the view out again.
  views_.insert(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "show-notification",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitNotification* note, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     // Only a notification from our own page is passed on, and only once a
                     // receiver is set; a missing title or body becomes an empty text.
                     if (own_page(v) && shell->web_notify_) {
                       const char* title = webkit_notification_get_title(note);
                       const char* body = webkit_notification_get_body(note);
                       shell->web_notify_(title ? title : "", body ? body : "");
                     }
                     return TRUE;  // never the web view's own notifier
                   }),
                   this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     static_cast<Shell*>(self)->forget_view(WEBKIT_WEB_VIEW(widget));
                   }),
                   this);
  // A page that starts loading again (a language change reloads it) leaves
  // its channels behind.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     // Channels are keyed by view and id. If the old entries stayed, a reloaded
                     // page that counts its ids from the start again would have them refused by
                     // channel.
                     if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(self)->close_channels(v);
                   }),
                   this);
  return view;
}

void Shell::forget_view(WebKitWebView* view) {
  close_channels(view);
  views_.erase(view);
}

// Ends every channel of one view and leaves those of other views alone. It runs both when a page
// starts loading and when the view is destroyed, and does nothing if there are none.
void Shell::close_channels(WebKitWebView* view) {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if (it->first.view != view) {
      ++it;
      continue;
    }
    it->second.channel->close();
    if (it->second.waiting) {
      // A waiting pull must still be finished, or it would stay open without an answer; it fails
      // with an error, and then our reference to it is dropped.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
      webkit_uri_scheme_request_finish_error(it->second.waiting, error);
      g_error_free(error);
      g_object_unref(it->second.waiting);
    }
    it = pipes_.erase(it);
  }
}

void Shell::show() {
  // There is at most one window: a second call brings the existing one back to the front instead
  // of loading the page anew.
  if (window_ != nullptr) {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(app::kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 960, 680);
  GdkGeometry hints{};
  hints.min_width = 360;
  hints.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     // Clearing the pointer lets the next show build a fresh window, and makes
                     // windows report none until then.
                     shell->window_ = nullptr;
                     shell->window_present_ = false;
                     shell->window_active_ = false;
                   }),
                   this);
  // Kept for other threads: visible and focused, not minimised.
  g_signal_connect(window_, "notify::is-active",
                   G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     auto* window = GTK_WINDOW(w);
                     // Null until the widget is realized, so it is tested before its state is
                     // read.
                     GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
                     const bool iconified =
                         gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
                     // A snapshot taken when the focus changes, so that readers on other threads
                     // need no GTK call of their own.
                     static_cast<Shell*>(self)->window_active_ =
                         gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
                         !iconified;
                   }),
                   this);
  window_present_ = true;
  WebKitWebView* view = make_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, start_page().c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::post(std::function<void()> fn) { queue_on_loop(std::move(fn)); }

// Each call makes new objects. ShellWindow has no state, so any two of them behave alike.
std::vector<std::shared_ptr<commands::Window>> Shell::windows() {
  if (window_ == nullptr) return {};
  return {std::make_shared<ShellWindow>()};
}

// Gives a window only while serve_bridge is dispatching a command. Work that goes on in another
// thread has to ask for it before the dispatch returns.
std::shared_ptr<commands::Window> Shell::calling_window() {
  if (calling_view_ == nullptr) return nullptr;
  return std::make_shared<ShellWindow>();
}

void Shell::show_soon() {
  // Queued, never run inline: the caller may be any thread.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->show();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  // Turned into text before the lock is taken, so the lock is held only briefly and the payload is
  // not needed afterwards.
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::lock_guard lock(events_mutex_);
  events_.emplace_back(name, std::move(text));
  // WebKit is for the main thread only: one pending delivery takes every
  // event queued until it runs.
  if (events_source_ == 0) {
    // The lock is still held while the id is stored. If the main loop runs the source at once,
    // deliver_events waits for the lock, so its reset to zero comes after this assignment and not
    // before it.
    events_source_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<Shell*>(self)->deliver_events();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void Shell::deliver_events() {
  std::vector<std::pair<std::string, std::string>> events;
  {
    const std::lock_guard lock(events_mutex_);
    // The queue is taken whole and the id is reset under the same lock, so an event emitted from
    // here on lands in an empty queue and schedules a delivery of its own.
    events.swap(events_);
    events_source_ = 0;
  }
  // With no view open the events are dropped, not kept for a page that is opened later.
  if (events.empty() || views_.empty()) return;
  nlohmann::json batch = nlohmann::json::array();
  // Each entry is a pair of strings, and the payload stays JSON text inside it, as in
  // ["tick","{\"n\":1}"]. The script's JSON.parse undoes only the outer layer, so the page's event
  // function receives the payload as a string.
  for (auto& [name, text] : events) batch.push_back({std::move(name), std::move(text)});
  const std::string batch_text =
      batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (WebKitWebView* view : views_) {
    // Built anew for each view, because the call consumes the arguments it is given.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch_text.c_str()));
    // The events are an argument of a fixed function, never script text; one
    // call per delivery keeps their order and spares a round trip per event.
    webkit_web_view_call_async_javascript_function(
        view,
        "if (window.__ostrelid) for (const [name, payload] of JSON.parse(batch))"
        " window.__ostrelid.event(name, payload);",
        -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// To be called while a command is being dispatched, since the channel belongs to the calling view.
// Gives null outside a dispatch, and also when that view already has an open channel with this id.
std::shared_ptr<commands::Channel> Shell::channel(std::uint64_t id) {
  if (calling_view_ == nullptr) return nullptr;
  const PullKey key{calling_view_, id};
  if (pipes_.count(key)) return nullptr;
  // The callback carries the key and not a pointer to the pipe: by the time the queued function
  // runs the pipe may be gone, and answer_pull looks it up again.
  auto channel = std::make_shared<commands::Channel>(kChannelCapacity, [this, key] {
    // From the sending thread: answer a waiting pull on the main loop.
    auto* posted = new std::pair<Shell*, PullKey>(this, key);
    g_idle_add(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<Shell*, PullKey>> p(
              static_cast<std::pair<Shell*, PullKey>*>(data));
          p->first->answer_pull(p->second);
          return G_SOURCE_REMOVE;
        },
        posted);
  });
  pipes_[key] = Pipe{channel, nullptr};
  return channel;
}

void Shell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->serve_page(request);
}

void Shell::on_bridge_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->serve_bridge(request);
}

void Shell::serve_page(WebKitURISchemeRequest* request) {
  // An address that cannot be parsed gives null and ends in the same 404 as a wrong host, a method
  // other than GET or an unknown path.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool local = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  // Copied, because the path belongs to the URI, which is released on the next line.
  const std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto file = local && g_strcmp0(method, "GET") == 0 ? assets::find(path) : std::nullopt;
  if (!file) {
    respond(request, 404, "text/plain", "not found", nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy governs a document and what it loads, so only HTML answers carry it. It is made
  // with the digest of the embedded script.
  if (file->mime.starts_with("text/html")) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app::security_policy(assets::script_digest()).c_str());
  }
  // Makes WebKit keep to the declared type instead of guessing one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  respond(request, 200, file->mime, std::move(file->content), headers);
}

void Shell::serve_bridge(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  // Only our own views, at our own origin, reach the commands.
  if (view == nullptr || !views_.count(view) || origin == nullptr || page_origin() != origin) {
    respond(request, 403, "text/plain", "forbidden", nullptr);
    return;
  }
  const std::string method = webkit_uri_scheme_request_get_http_method(request);
  // WebKit sends this preflight before a cross-origin POST with headers of our own, and does not
  // send the POST unless the answer allows it. It therefore has to be handled before other methods
  // are refused.
  if (method == "OPTIONS") {
    SoupMessageHeaders* headers = bridge_headers();
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                "content-type, x-ostrelid-payload, x-key, x-name, code, name");
    respond(request, 204, "text/plain", "", headers);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (method != "POST" || path.empty() || path[0] != '/') {
    respond_json(request, 405, json_string("the bridge takes POST only"));
    return;
  }
  path.erase(0, 1);
  constexpr std::string_view kPull = "_channel/";
  if (path.starts_with(kPull)) {
    // What follows the prefix must be a number to its end: "_channel/12" pulls from channel 12,
    // while "_channel/12x" and "_channel/" are answered with 404. Pulls branch off here, before
    // any request body is read.
    const std::string digits = path.substr(kPull.size());
    char* end = nullptr;
    const std::uint64_t id = g_ascii_strtoull(digits.c_str(), &end, 10);
    if (digits.empty() || end == nullptr || *end != '\0') {
      respond_json(request, 404, json_string("no such channel"));
      return;
    }
    serve_pull(request, view, id);
    return;
  }

  auto body = read_body(request);
  if (!body) {
    respond_json(request, 413, json_string("the request body is too large"));
    return;
  }
  commands::Call call;
  // The page sends the name percent-encoded so that nothing in it reads as
  // URL syntax; decoded once here, it is matched as it stands.
  call.name = command_name(path);
  const char* payload = in ? soup_message_headers_get_one(in, "x-ostrelid-payload") : nullptr;
  std::map<std::string, std::string> headers;
  if (in) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // Header names do not depend on case, so they are stored in lower case for lookup. If a name
      // occurs twice, the last value stays.
      std::string lower(name);
      for (char& c : lower) c = g_ascii_tolower(c);
      headers[lower] = value;
    }
  }
  // Raw bytes travel with the headers inside one payload; for JSON the headers are kept on the
  // call itself.
  if (g_strcmp0(payload, "bytes") == 0) {
    commands::RawBody raw;
    raw.bytes = std::move(*body);
    raw.headers = std::move(headers);
    call.payload = std::move(raw);
  } else {
    call.headers = std::move(headers);
    // Parsing is told not to throw. An empty or malformed body comes back discarded and is
    // replaced by an empty object, so the command sees a call without arguments.
    call.payload = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
    if (std::get<nlohmann::json>(call.payload).is_discarded())
      call.payload = nlohmann::json::object();
  }

  // Set just for the dispatch, so that channel and calling_window know which view is asking; it is
  // reset right after.
  calling_view_ = view;
  // The answer may come long after this function has returned, so the request is kept alive until
  // then. answer_now drops this reference, which is why it must run exactly once for each known
  // command.
  g_object_ref(request);
  auto answer_now = [request](commands::Answer answer) {
    // Measured first, because the text is moved out below.
    const bool large = answer.json.size() >= kLargeAnswer;
    switch (answer.kind) {
      case commands::Answer::Kind::Json:
        respond_json(request, 200, std::move(answer.json));
        break;
      case commands::Answer::Kind::Failure:
        respond_json(request, 400, std::move(answer.json));
        break;
      case commands::Answer::Kind::Bytes: {
        SoupMessageHeaders* headers = bridge_headers();
        soup_message_headers_append(headers, "x-ostrelid-answer", "bytes");
        respond(request, 200, "application/octet-stream",
                std::string(answer.bytes.begin(), answer.bytes.end()), headers);
        break;
      }
    }
    g_object_unref(request);
    if (large) trim_soon();
  };
  // Bodies that answer from another thread have their answer carried to
  // the main loop, behind the events they posted first.
  const bool known = commands::dispatch_command(
      *this, call, [answer_now](commands::Answer answer) {
        // WebKit may be called on the main thread only. A command that answers there is answered
        // at once; an answer from another thread is moved into a queued function.
        if (g_main_context_is_owner(g_main_context_default())) {
          answer_now(std::move(answer));
        } else {
          queue_on_loop([answer_now, answer = std::move(answer)]() mutable {
            answer_now(std::move(answer));
          });
        }
      });
  calling_view_ = nullptr;
  // Only after the dispatch, when the command has taken what it needs: a command that continues on
  // another thread must hold its own copies by now. The parsed values, the body they came from and
  // the headers are each wiped. A raw body was moved into the payload and is not touched here.
  if (auto* json = std::get_if<nlohmann::json>(&call.payload)) {
    wipe(*json);
    explicit_bzero(body->data(), body->size());
    for (auto& [name, value] : call.headers) wipe(value);
  }
  // No command took the call, so answer_now does not run: the error is sent from here and the
  // reference taken above is dropped here as well.
  if (!known) {
    respond_json(request, 404, json_string(commands::not_found_text(call.name)));
    g_object_unref(request);
  }
}

void Shell::serve_pull(WebKitURISchemeRequest* request, WebKitWebView* view, std::uint64_t id) {
  const PullKey key{view, id};
  auto found = pipes_.find(key);
  if (found == pipes_.end()) {
    respond_json(request, 404, json_string("no such channel"));
    return;
  }
  // One pull at a time: a second would overwrite the first, which would then get no answer.
  if (found->second.waiting) {
    respond_json(request, 409, json_string("a pull is already waiting on this channel"));
    return;
  }
  // Parked first and then tried at once, so a message already in the channel is answered straight
  // away. Otherwise the request stays until the channel's callback queues answer_pull.
  found->second.waiting = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  answer_pull(key);
}

void Shell::answer_pull(const PullKey& key) {
  auto found = pipes_.find(key);
  // Tested before pulling: a message taken out with no request waiting would have nowhere to go.
  // With nobody waiting it stays in the channel for the next pull.
  if (found == pipes_.end() || found->second.waiting == nullptr) return;
  auto pulled = found->second.channel->pull();
  if (pulled.kind == commands::Channel::Pulled::Kind::Empty) return;
  // Empties the slot so that the page's next pull is accepted. The reference moves into request
  // and is dropped at the end.
  WebKitURISchemeRequest* request = std::exchange(found->second.waiting, nullptr);
  SoupMessageHeaders* headers = bridge_headers();
  if (pulled.kind == commands::Channel::Pulled::Kind::End) {
    // Tells the page the index at which the channel ended, taken from the channel itself.
    soup_message_headers_append(headers, "x-ostrelid-end",
                                std::to_string(pulled.end_index).c_str());
    // The entry goes with the end, so a further pull gets 404 and the id is free for a new
    // channel. found must not be used after this.
    pipes_.erase(found);
    respond(request, 200, "application/json", "null", headers);
  } else {
    auto& message = pulled.message;
    // The page gets the message's index and kind in headers, so the body is the message alone,
    // with nothing wrapped around it.
    soup_message_headers_append(headers, "x-ostrelid-index", std::to_string(message.index).c_str());
    soup_message_headers_append(headers, "x-ostrelid-answer", message.bytes ? "bytes" : "json");
    respond(request, 200, message.bytes ? "application/octet-stream" : "application/json",
            std::string(message.body.begin(), message.body.end()), headers);
  }
  g_object_unref(request);
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app::kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  // The session keeps a reference of its own, so ours can go.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* Shell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // show creates the window or raises the one there is, so window_ is set on the next line. The
  // session gets that window's own view, which make_view marked as controlled by automation.
  shell->show();
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shell->window_)));
}

}  // namespace ostrelid::shell
