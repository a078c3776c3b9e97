#include "desktop/lib.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "desktop/app_context.h"
#include "desktop/assets.h"
#include "core/settings/store.h"
#include "desktop/commands/settings.h"
#include "desktop/crash.h"
#include "desktop/links.h"
#include "desktop/shell/clipboard.h"
#include "desktop/shell/shell.h"
#include "desktop/words.h"

namespace ostrelid {

namespace {

constexpr int kContextFailed = 101;
constexpr std::size_t kContextStack = 8388608;
constexpr int kRegisterAttempts = 30;

struct App {
  GtkApplication* gtk = nullptr;
  std::unique_ptr<shell::Shell> shell;
  bool primary = false;
  int status = 0;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* line) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  return out;
}

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == wanted) return true;
  }
  return false;
}

// The application context: constants checked once, on a thread with an
// 8 MiB stack. Answers an error text when something does not hold.
std::optional<std::string> build_context() {
  if (app::kVersion.empty() || std::count(app::kVersion.begin(), app::kVersion.end(), '.') != 2) {
    return "the version is not a semantic version";
  }
  if (!assets::find("/index.html")) return "the embedded interface has no start page";
  if (assets::script_digest().size() != 53) return "the script bundle has no digest";
  return std::nullopt;
}

int context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  static std::optional<std::string> failure;
  const int made = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        failure = build_context();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kContextFailed;
  }
  pthread_join(thread, nullptr);
  if (failure) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 failure->c_str());
    return kContextFailed;
  }
  return 0;
}

void fail_setup(App& app, const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  app.status = kContextFailed;
  g_application_quit(G_APPLICATION(app.gtk));
}

void opened_url(App& app, const std::string& url) {
  app.shell->show_soon();
  app.shell->emit("open-link", url);
}

void second_launch(App& app, const std::vector<std::string>& args) {
  if (auto url = links::single_url(args)) opened_url(app, *url);
  app.shell->show_soon();
  if (auto link = links::link_in(args)) app.shell->emit("open-link", *link);
}

void setup(App& app, const std::vector<std::string>& args) {
  std::string error;
  auto dir = data_directory(error);
  if (!dir) {
    fail_setup(app, error);
    return;
  }
  crash::install(*dir, std::string(app::kVersion));
  // The store opens from its file; its keyring read waits on the settings
  // lane, so a keyring that prompts cannot keep the window from showing.
  auto settings_state = std::make_shared<commands::SettingsState>(
      settings::SettingsStore::open_file(*dir, app::kIdentifier));
  const settings::Settings record = settings_state->current();
  words::start(*dir, record.language);

  shell::Options options;
  options.automation = has_argument(args, "--automation");
  app.shell = std::make_unique<shell::Shell>(app.gtk, *dir, options);
  app.shell->states().manage(settings_state);
  commands::apply(*app.shell, record);
  app.shell->states().manage<commands::SecretClipboard>(
      std::make_shared<shell::GtkSecretClipboard>());
  // Driven by WebKitWebDriver, the window comes when the session asks.
  if (!links::hidden_start(args) && !options.automation) {
    app.shell->show();
  } else {
    app.shell->hold_until_shown();
  }
  app.shell->states().manage(links::OpenedLink::from_launch(args));
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const auto args = arguments_of(line);
  if (!g_application_command_line_get_is_remote(line)) {
    app.primary = true;
    setup(app, args);
  } else if (app.shell) {
    second_launch(app, args);
  }
  return 0;
}

// A program that quits while a new one starts may hold the bus name and
// leave without answering the new one's hand-over; the new one then tries
// again, for up to 3 s, and becomes the running instance.
bool register_on_bus(GtkApplication* gtk) {
  GError* error = nullptr;
  for (int attempt = 0; !g_application_register(G_APPLICATION(gtk), nullptr, &error); ++attempt) {
    if (attempt == kRegisterAttempts) {
      std::fprintf(stderr, "Failed to register: %s\n", error->message);
      g_error_free(error);
      return false;
    }
    g_clear_error(&error);
    g_usleep(100 * 1000);
  }
  return true;
}

}  // namespace

std::optional<std::string> data_directory(std::string& error) {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || base[0] == '\0') {
    error = "unknown path";
    return std::nullopt;
  }
  const std::filesystem::path dir = std::filesystem::path(base) / app::kIdentifier;
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      error = std::string(std::strerror(errno)) + ": " + made.string();
      return std::nullopt;
    }
  }
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "not a directory: " + dir.string();
    return std::nullopt;
  }
  if ((info.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
  return dir.string();
}

int run(int argc, char** argv) {
  if (int failed = context_on_own_thread()) return failed;
  App app;
  app.gtk = gtk_application_new(std::string(app::kIdentifier).c_str(),
                                G_APPLICATION_HANDLES_COMMAND_LINE);
  if (app.gtk == nullptr) {
    std::fputs("the app could not start\n", stderr);
    return kContextFailed;
  }
  g_signal_connect(app.gtk, "command-line", G_CALLBACK(on_command_line), &app);
  if (!register_on_bus(app.gtk)) return 1;
  int status = g_application_run(G_APPLICATION(app.gtk), argc, argv);
  if (app.primary && app.status != 0)
    status = app.status;
  else if (app.primary && app.shell)
    status = app.shell->exit_code();
  app.shell.reset();
  g_object_unref(app.gtk);
  return status;
}

}  // namespace ostrelid
