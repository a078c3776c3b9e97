// The shell's events from many threads at once, in real web views on a
// private display, while windows open and close.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "desktop/assets.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/shell/shell.h"

// Last: its X headers define names such as None.
#include <gdk/gdkx.h>

// The toolkit's font cache and script engine keep allocations of their own
// for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

// The toolkit's libraries are not built for the race detector: their own
// locking is invisible to it. Races in our code stay reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
         "race:libgtk-3.so\nrace:libgdk-3.so\nrace:libwebkit2gtk-4.1.so\n"
         "race:libjavascriptcoregtk-4.1.so\nrace:libfontconfig.so\nrace:libpango-1.0.so\n"
         "race:libpangoft2-1.0.so\nrace:libcairo.so\nrace:libharfbuzz.so\n";
}

namespace ostrelid::shell {

struct ShellAccess {
  static WebKitWebView* make_view(Shell& shell) { return shell.make_view(); }
  static GtkWidget* window(Shell& shell) { return shell.window_; }
  static WebKitWebContext* context(Shell& shell) { return shell.context_; }
};

namespace {

constexpr int kThreads = 8;
constexpr int kEvents = 10000;
constexpr int kSlow = 60000;  // ms, for a web process to start under a sanitizer

// Keeps, per thread, the first and last index seen, and counts every index
// that does not follow the one before.
const char* kRecorder = R"(<!doctype html><script>
window.rec = {first: {}, last: {}, bad: 0, mark: -1};
window.__ostrelid = {event(name, payload) {
  const p = JSON.parse(payload);
  if (name === 'mark') { rec.mark = p; return; }
  if (p.t in rec.last) { if (p.i !== rec.last[p.t] + 1) rec.bad++; } else rec.first[p.t] = p.i;
  rec.last[p.t] = p.i;
}};
</script>)";

bool pump_until(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

class InProcessShell : public ::testing::Test {
 protected:
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::array<int, kThreads> opened{};  // per thread, events sent before it was ready
  };

  void SetUp() override {
    desktop_ = std::make_unique<e2e::Desktop>();
    ASSERT_TRUE(desktop_->ready());
    const auto env = desktop_->home("shell");
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // Where a download would go, named before the toolkit first asks.
    downloads_ = env.at("HOME") + "/Downloads";
    std::filesystem::create_directories(downloads_);
    std::ofstream(env.at("XDG_CONFIG_HOME") + "/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    shell_ = std::make_unique<Shell>(app_, desktop_->root() + "/events-data", Options{});
  }

  void TearDown() override {
    pump_until([] { return false; }, 50);
    shell_.reset();
    if (app_) g_object_unref(app_);
  }

  // open shows a window with a view of the shell (or the given view) on html
  // and waits for its load.
  Window open(const char* html = kRecorder, WebKitWebView* view = nullptr) {
    Window w;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w.window), 400, 300);
    w.view = view ? view : ShellAccess::make_view(*shell_);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    g_signal_connect(w.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer) { ADD_FAILURE() << "web process ended: " << reason; }),
                     nullptr);
    bool loaded = false;
    g_signal_connect(w.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(w.view, html, "ostrelid://localhost/");
    gtk_widget_show_all(w.window);
    EXPECT_TRUE(pump_until([&] { return loaded; }, kSlow));
    g_signal_handlers_disconnect_by_data(w.view, &loaded);
    for (int t = 0; t < kThreads; ++t) w.opened[t] = sent_[t].load();
    return w;
  }

  // record answers the page's record once the events sent so far reached it.
  nlohmann::json record(const Window& w) {
    const int mark = ++marks_;
    shell_->emit("mark", mark);
    nlohmann::json rec;
    pump_until(
        [&] {
          rec = nlohmann::json::parse(run(w.view, "JSON.stringify(window.rec)"), nullptr, false);
          return rec.is_object() && rec["mark"] == mark;
        },
        // Tens of thousands of events through a web process under the race
        // detector on a busy machine took longer than a start.
        3 * kSlow);
    return rec;
  }

  // run evaluates script in view and answers its value as text, read back
  // through the page title.
  static std::string run(WebKitWebView* view, const std::string& script) {
    static int calls = 0;
    const std::string tag = std::to_string(++calls) + ":";
    const std::string wrapped = "document.title = " + nlohmann::json(tag).dump() +
                                " + String((() => " + script + ")());";
    webkit_web_view_evaluate_javascript(view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    std::string title;
    pump_until(
        [&] {
          const char* now = webkit_web_view_get_title(view);
          title = now ? now : "";
          return title.starts_with(tag);
        },
        kSlow);
    return title.starts_with(tag) ? title.substr(tag.size()) : "";
  }

  // Every event sent after w was ready, up to upto[t], came in order.
  void expect_received(const Window& w, const std::array<int, kThreads>& upto) {
    const auto rec = record(w);
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["bad"], 0);
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      if (upto[t] <= w.opened[t]) continue;
      const std::string key = std::to_string(t);
      ASSERT_TRUE(rec["first"].contains(key));
      EXPECT_LE(rec["first"][key].get<int>(), w.opened[t]);
      EXPECT_GE(rec["last"][key].get<int>(), upto[t] - 1);
    }
  }

  std::array<int, kThreads> sent_now() const {
    std::array<int, kThreads> out{};
    for (int t = 0; t < kThreads; ++t) out[t] = sent_[t].load();
    return out;
  }

  std::string downloads_;
  std::unique_ptr<e2e::Desktop> desktop_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<Shell> shell_;
  std::array<std::atomic<int>, kThreads> sent_{};
  std::atomic<int> phase_{0};
  int marks_ = 0;
};

using ShellEvents = InProcessShell;

TEST_F(ShellEvents, ManyThreadsEmitWhileWindowsOpenAndClose) {
  const Window first = open();
  // Each thread waits at set points for the windows to change, so that
  // events flow while the second window opens, is open, and closes.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEvents; ++i) {
        const int gate = i == 2500 ? 1 : i == 5000 ? 2 : i == 7500 ? 3 : 0;
        while (phase_.load() < gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        nlohmann::ordered_json payload;
        payload["t"] = t;
        payload["i"] = i;
        shell_->emit("tick", payload);
        sent_[t].store(i + 1);
      }
    });
  }
  const Window second = open();
  phase_ = 1;
  ASSERT_TRUE(pump_until(
      [&] {
        for (int t = 0; t < kThreads; ++t)
          if (sent_[t].load() < 5000) return false;
        return true;
      },
      kSlow));
  expect_received(second, sent_now());
  phase_ = 2;
  gtk_widget_destroy(second.window);  // closes while the threads go on
  const Window third = open();
  phase_ = 3;
  pump_until([] { return false; }, 20);
  for (auto& thread : threads) thread.join();
  std::array<int, kThreads> all;
  all.fill(kEvents);
  expect_received(first, all);
  expect_received(third, all);
  for (const int opened : first.opened) EXPECT_EQ(opened, 0);
  gtk_widget_destroy(third.window);
  gtk_widget_destroy(first.window);
}

// The window's icon as the X server holds it: width, height, pixels.
std::vector<long> net_wm_icon(GtkWidget* window) {
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<long> icon;
  if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern("_NET_WM_ICON", FALSE),
                       GDK_NONE, 0, 1 << 20, FALSE, &type, &format, &length, &data) &&
      format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);
    icon.assign(values, values + length / sizeof(long));
  }
  g_free(data);
  return icon;
}

// Menus of the engine are popup windows of the toolkit.
int shown_popups() {
  int shown = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      ++shown;
    }
  }
  g_list_free(all);
  return shown;
}

// A real pointer click at (x, y) of the window, through the X server.
void click(GtkWidget* window, int x, int y, int button) {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  const std::string command = "xdotool mousemove --sync --window " + std::to_string(xid) + " " +
                              std::to_string(x) + " " + std::to_string(y) + " click " +
                              std::to_string(button);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string font_path() {
  for (const auto& asset : assets::table())
    if (asset.path.ends_with(".woff2")) return std::string(asset.path);
  return "";
}

using ShellWindows = InProcessShell;

TEST_F(ShellWindows, EmblemOnEveryWindow) {
  GList* defaults = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(defaults), 1u);
  EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(defaults->data)), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(GDK_PIXBUF(defaults->data)), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(GDK_PIXBUF(defaults->data)));
  g_list_free(defaults);

  shell_->show();
  GtkWidget* main = ShellAccess::window(*shell_);
  ASSERT_NE(main, nullptr);
  const Window other = open();
  for (GtkWidget* window : {main, other.window}) {
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_realized(window); }, kSlow));
    const auto icon = net_wm_icon(window);
    ASSERT_EQ(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32);
    EXPECT_EQ(icon[1], 32);
    // The emblem is a round badge: opaque at the centre, clear in a corner.
    EXPECT_EQ((static_cast<unsigned long>(icon[2 + 16 * 32 + 16]) & 0xffffffffu) >> 24, 0xffu);
    EXPECT_EQ((static_cast<unsigned long>(icon[2]) & 0xffffffffu) >> 24, 0u);
  }
  gtk_widget_destroy(other.window);
}

const char* kPage = R"(<!doctype html><style>body{margin:0} a,div{display:block;height:40px}</style>
<a id=font href="FONT">font</a><a id=attr href="/index.html" download>page</a>
<div id=own>own menu</div><div id=plain style="height:200px">plain</div>
<script>
window.menus = 0; window.ownMenus = 0;
document.addEventListener('contextmenu', () => menus++);
document.getElementById('own').addEventListener('contextmenu', e => { e.preventDefault(); ownMenus++; });
window.scripted = () => { const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['x'])); a.download = 'x.txt'; document.body.append(a); a.click(); };
</script>)";

TEST_F(ShellWindows, NoDefaultMenuAndNoDownloads) {
  std::string html = kPage;
  html.replace(html.find("FONT"), 4, font_path());
  const Window shown = open(html.c_str());

  // A right click: the page sees it, its own menu handler too, but the
  // engine shows no menu. A plain view beside it does show one, so the
  // check can see a menu.
  click(shown.window, 20, 150, 3);
  ASSERT_TRUE(pump_until([&] { return run(shown.view, "menus") == "1"; }, kSlow));
  click(shown.window, 20, 100, 3);
  ASSERT_TRUE(pump_until([&] { return run(shown.view, "ownMenus") == "1"; }, kSlow));
  const Window plain = open(kPage, WEBKIT_WEB_VIEW(webkit_web_view_new()));
  click(plain.window, 20, 150, 3);
  EXPECT_TRUE(pump_until([] { return shown_popups() == 1; }, kSlow));
  pump_until([] { return false; }, 200);
  EXPECT_EQ(shown_popups(), 1);
  gtk_widget_destroy(plain.window);

  // A link to a file the page cannot show, a `download` link and a script's
  // download: each starts and is refused; nothing lands in Downloads.
  // Each action is seen as a policy question (counted by an emission hook,
  // which runs before the shell's own answer) or a started download.
  struct Seen {
    int decisions = 0, downloads = 0, finished = 0;
  } seen;
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      decide, 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        static_cast<Seen*>(data)->decisions++;
        return TRUE;
      },
      &seen, nullptr);
  g_signal_connect(ShellAccess::context(*shell_), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                     static_cast<Seen*>(data)->downloads++;
                     g_signal_connect(download, "finished",
                                      G_CALLBACK(+[](WebKitDownload*, gpointer d) {
                                        static_cast<Seen*>(d)->finished++;
                                      }),
                                      data);
                   }),
                   &seen);
  int before = seen.decisions + seen.downloads;
  click(shown.window, 20, 20, 1);
  EXPECT_TRUE(pump_until([&] { return seen.decisions + seen.downloads > before; }, kSlow));
  before = seen.decisions + seen.downloads;
  click(shown.window, 20, 60, 1);
  EXPECT_TRUE(pump_until([&] { return seen.decisions + seen.downloads > before; }, kSlow));
  before = seen.decisions + seen.downloads;
  run(shown.view, "scripted()");
  EXPECT_TRUE(pump_until([&] { return seen.decisions + seen.downloads > before; }, kSlow));
  EXPECT_TRUE(pump_until([&] { return seen.finished == seen.downloads; }, kSlow));
  g_signal_remove_emission_hook(decide, hook);
  EXPECT_TRUE(std::filesystem::is_empty(downloads_));
  EXPECT_EQ(run(shown.view, "location.href"), "ostrelid://localhost/");
  g_signal_handlers_disconnect_by_data(ShellAccess::context(*shell_), &seen);
  gtk_widget_destroy(shown.window);
}

}  // namespace
}  // namespace ostrelid::shell
