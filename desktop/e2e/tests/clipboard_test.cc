// The private clipboard in this process, on a private X server: what it
// offers, that it clears itself, that it leaves another program's copy, and
// that a clipboard manager gets nothing of it when the program quits.
#include "desktop/shell/clipboard.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "desktop/e2e/desktop_lab.h"

namespace ostrelid::e2e {
namespace {

using namespace std::chrono_literals;

// Runs a command while this process's main loop serves the clipboard;
// answers its output, or "exit N" when it failed.
std::string while_serving(const std::string& command) {
  auto run = std::async(std::launch::async, [command] {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    return status == 0 ? out : "exit " + std::to_string(WEXITSTATUS(status));
  });
  while (run.wait_for(1ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return run.get();
}

TEST(PrivateClipboard, WithoutADisplayThereIsNone) {
  auto clipboard = std::make_shared<shell::GtkSecretClipboard>(200ms);
  EXPECT_EQ(clipboard->copy("ABCD"), "no private clipboard here");
}

TEST(PrivateClipboard, OffersTheHintAndClearsOnlyItsOwnCopy) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::string display = desktop.env().at("DISPLAY");
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string xclip = "DISPLAY=" + display + " timeout 5 xclip -o -selection ";

  auto clipboard = std::make_shared<shell::GtkSecretClipboard>(200ms);
  ASSERT_EQ(clipboard->copy("CODE-ONE"), std::nullopt);
  EXPECT_EQ(while_serving(xclip + "clipboard -t UTF8_STRING"), "CODE-ONE");
  EXPECT_EQ(while_serving(xclip + "clipboard -t x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(while_serving(xclip + "primary -t UTF8_STRING"), "CODE-ONE");

  // Cleared once the delay has passed.
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string now = "CODE-ONE";
  // A read that meets the clearing halfway gets no answer: it times out
  // ("exit 124") and is asked again.
  while ((now == "CODE-ONE" || now == "exit 124") && std::chrono::steady_clock::now() < until) {
    now = while_serving(xclip + "clipboard -t UTF8_STRING 2>/dev/null");
  }
  EXPECT_EQ(now, "exit 1");

  // Another program's later copy stays when our delay ends.
  ASSERT_EQ(clipboard->copy("CODE-TWO"), std::nullopt);
  const std::string other = desktop.root() + "/other.txt";
  std::ofstream(other) << "OTHER";
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", other}, desktop.env(),
              desktop.root() + "/xclip.log");
  const auto taken = std::chrono::steady_clock::now() + 10s;
  while (while_serving(xclip + "clipboard -t UTF8_STRING 2>/dev/null") != "OTHER" &&
         std::chrono::steady_clock::now() < taken) {
  }
  const auto later = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < later) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(while_serving(xclip + "clipboard -t UTF8_STRING"), "OTHER");
  owner.stop();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs an application that does its work at activation and then quits,
// as the tray's quit does: the toolkit's shutdown stores clipboards.
void run_and_quit(const std::function<void(GApplication*)>& work) {
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  auto* job = new std::function<void(GApplication*)>(work);
  g_signal_connect_data(
      app, "activate", G_CALLBACK(+[](GApplication* a, gpointer data) {
        (*static_cast<std::function<void(GApplication*)>*>(data))(a);
        g_application_quit(a);
      }),
      job, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(GApplication*)>*>(data); },
      GConnectFlags{});
  g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
}

TEST(PrivateClipboard, AManagerGetsNothingOfItOnQuit) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::string display = desktop.env().at("DISPLAY");
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string log = desktop.root() + "/manager.log";
  Child manager({OSTRELID_CLIPBOARD_MANAGER, log}, desktop.env(), desktop.root() + "/manager.err");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (slurp(log).find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < until)
    usleep(20 * 1000);
  ASSERT_EQ(slurp(log), "ready\n");

  // The manager does take what a program offers for storing.
  run_and_quit([](GApplication*) {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(board, "PLAIN-TEXT", -1);
    gtk_clipboard_set_can_store(board, nullptr, 0);
  });
  const std::string stored = slurp(log);
  ASSERT_NE(stored.find("\nUTF8_STRING=PLAIN-TEXT\n"), std::string::npos) << stored;

  // The secret is never offered, and is taken back on quit.
  auto clipboard = std::make_shared<shell::GtkSecretClipboard>();
  run_and_quit([&](GApplication* app) {
    clipboard->clear_on_shutdown(app);
    ASSERT_EQ(clipboard->copy("CODE-THREE-SECRET"), std::nullopt);
  });
  EXPECT_EQ(slurp(log), stored);
  const std::string xclip = "DISPLAY=" + display + " timeout 5 xclip -o -selection ";
  EXPECT_EQ(while_serving(xclip + "clipboard -t UTF8_STRING 2>/dev/null"), "exit 1");
}

}  // namespace
}  // namespace ostrelid::e2e
