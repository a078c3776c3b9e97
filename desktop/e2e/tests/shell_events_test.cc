// The shell's events from many threads at once, in real web views on a
// private display, while windows open and close.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "desktop/e2e/desktop_lab.h"
#include "desktop/shell/shell.h"

// The toolkit's font cache and script engine keep allocations of their own
// for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace ostrelid::shell {

struct ShellAccess {
  static WebKitWebView* make_view(Shell& shell) { return shell.make_view(); }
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

class ShellEvents : public ::testing::Test {
 protected:
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::array<int, kThreads> opened{};  // per thread, events sent before it was ready
  };

  void SetUp() override {
    desktop_ = std::make_unique<e2e::Desktop>();
    ASSERT_TRUE(desktop_->ready());
    for (const auto& [name, value] : desktop_->home("events")) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    shell_ = std::make_unique<Shell>(app_, desktop_->root() + "/events-data", Options{});
  }

  void TearDown() override {
    pump_until([] { return false; }, 50);
    shell_.reset();
    if (app_) g_object_unref(app_);
  }

  Window open() {
    Window w;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w.view = ShellAccess::make_view(*shell_);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    bool loaded = false;
    g_signal_connect(w.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(w.view, kRecorder, "ostrelid://localhost/");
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
          std::string text;
          bool answered = false;
          struct Out {
            std::string* text;
            bool* answered;
          } out{&text, &answered};
          webkit_web_view_evaluate_javascript(
              w.view, "JSON.stringify(window.rec)", -1, nullptr, nullptr, nullptr,
              +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Out*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(view), result, nullptr);
                if (value) {
                  char* s = jsc_value_to_string(value);
                  *o->text = s;
                  g_free(s);
                  g_object_unref(value);
                }
                *o->answered = true;
              },
              &out);
          pump_until([&] { return answered; }, kSlow);
          rec = nlohmann::json::parse(text, nullptr, false);
          return rec.is_object() && rec["mark"] == mark;
        },
        kSlow);
    return rec;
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

  std::unique_ptr<e2e::Desktop> desktop_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<Shell> shell_;
  std::array<std::atomic<int>, kThreads> sent_{};
  std::atomic<int> phase_{0};
  int marks_ = 0;
};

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

}  // namespace
}  // namespace ostrelid::shell
