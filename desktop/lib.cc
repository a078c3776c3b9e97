#include "desktop/lib.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>

#include "desktop/app_context.h"
#include "desktop/background/notices.h"
#include "desktop/background/tray.h"
#include "desktop/background/unread.h"
#include "desktop/assets.h"
#include "core/relay_tls/relay_tls.h"
#include "core/settings/store.h"
#include "desktop/commands/settings.h"
#include "desktop/core/chats.h"
#include "desktop/core/people.h"
#include "desktop/voice.h"
#include "desktop/crash.h"
#include "desktop/entries.h"
#include "desktop/links.h"
#include "desktop/media/video_session.h"
#include "desktop/sounds.h"
#include "desktop/test_video.h"
#include "desktop/shell/clipboard.h"
#include "desktop/shell/shell.h"
#include "desktop/words.h"

namespace ostrelid {

namespace {

constexpr int kContextFailed = 101;
constexpr std::size_t kContextStack = 8388608;
constexpr int kRegisterAttempts = 30;
// The interface's picture among the embedded files (named by its digest).
constexpr std::string_view kIconAssetPrefix = "/assets/icon";

struct App {
  GtkApplication* gtk = nullptr;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<background::Tray> tray;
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

// The icon the tray badges: the interface's own picture.
std::optional<background::Picture> default_icon() {
  for (const auto& asset : assets::table()) {
    if (!asset.path.starts_with(kIconAssetPrefix) || !asset.path.ends_with(".png")) continue;
    auto file = assets::find(asset.path);
    if (!file) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->content.data()),
                                              file->content.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* decoded = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<background::Picture> picture;
    if (decoded) {
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
      background::Picture p;
      p.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
      p.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
      for (std::uint32_t y = 0; y < p.height; ++y)
        p.rgba.insert(p.rgba.end(), pixels + y * stride, pixels + y * stride + p.width * 4);
      g_object_unref(rgba);
      picture = std::move(p);
    }
    g_object_unref(loader);
    return picture;
  }
  return std::nullopt;
}

// Builds the tray (a failure stops start-up) and the shell's notices.
bool start_background(App& app, std::shared_ptr<commands::SettingsState> settings_state) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk));
  shell::Shell* shell = app.shell.get();
  background::Tray::Handlers handlers{[shell] { shell->show(); }, [shell] { shell->exit(0); }};
  std::string error;
  app.tray = background::Tray::build(bus, std::move(handlers), default_icon(), error);
  if (!app.tray) {
    fail_setup(app, error);
    return false;
  }
  app.shell->states().manage(app.tray->items());
  auto notifier = std::make_shared<background::Notifier>(bus);
  background::Surface surface;
  surface.window_exists = [shell] { return shell->window_exists(); };
  surface.window_focused = [shell] { return shell->window_focused(); };
  surface.show_soon = [shell] { shell->show_soon(); };
  surface.settings = [settings_state] { return settings_state->current(); };
  // Names come with the identity session; until then the generic texts.
  surface.name_of = [people = app.shell->states().get<people::People>()](const std::string& key) {
    auto session = people ? people->opened() : nullptr;
    return session ? session->name_of(key) : std::optional<std::string>();
  };
  app.shell->states().manage(std::make_shared<background::Notices>(surface, notifier));
  app.shell->on_web_notification([notifier](std::string title, std::string body) {
    // The call may wait on the server: never on the main loop.
    std::thread([notifier, notice = background::Notice{std::move(title), std::move(body)}] {
      notifier->show(notice);
    }).detach();
  });
  return true;
}

// The core stack's hooks into the tray: its unread watcher.
chats::Options chats_options(App& app, std::shared_ptr<commands::SettingsState> settings_state) {
  chats::Options options;
  shell::Shell* shell = app.shell.get();
  App* owner = &app;
  options.watch_unread = [shell, owner, settings_state](
                             runtime::Runtime& rt,
                             std::shared_ptr<chat::messenger::Messenger> messenger) {
    background::UnreadSources sources;
    sources.settings = [settings_state] { return settings_state->current(); };
    sources.count = [messenger]() -> std::optional<std::int64_t> {
      auto waiting = messenger->history()->waiting();
      return waiting ? std::optional<std::int64_t>(*waiting) : std::nullopt;
    };
    sources.window_exists = [shell] { return shell->window_exists(); };
    sources.mark = [shell, owner](std::uint64_t n) {
      shell->post([shell, owner, n] {
        if (owner->tray) owner->tray->mark_unread(n, shell->window_exists());
      });
    };
    background::watch_unread(rt, std::move(sources));
  };
  return options;
}

// A thread joined when its holder goes, on every way out of setup.
struct JoinedThread {
  std::thread thread;
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~JoinedThread() { join(); }
};

void setup(App& app, const std::vector<std::string>& args) {
  // The engine's TLS for relays; without it start-up goes on. Reading the
  // system's trust store takes about 100 ms, so it runs beside the window's
  // making and is joined before the core, its only user, comes up.
  JoinedThread tls_install;
  try {
    tls_install.thread = std::thread([] { (void)relay_tls::RelayTls::install(); });
  } catch (const std::system_error&) {
    (void)relay_tls::RelayTls::install();
  }
  // The camera answer is cached before the first call needs it.
  try {
    std::thread([] { (void)media::video::capable(); }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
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
  // "qn" links opened by other programs come here; a failure only costs that.
  if (auto failed = entries::register_scheme(commands::executable_path()))
    std::fprintf(stderr, "the qn links are not ours: %s\n", failed->c_str());

  shell::Options options;
  options.automation = has_argument(args, "--automation");
  test_video::enable(options.automation);
  app.shell = std::make_unique<shell::Shell>(app.gtk, *dir, options);
  app.shell->states().manage(settings_state);
  commands::apply(*app.shell, record);
  // The window comes first: its page's process takes a while to start,
  // and the rest of start-up needs no window. It is all in place before
  // the page's first command, which reaches us through the main loop once
  // this returns. Driven by WebKitWebDriver, the window comes when the
  // session asks; the hold below keeps a hidden start alive.
  if (!links::hidden_start(args) && !options.automation) {
    // The page asks for its script first thing: it is decoded meanwhile.
    assets::decode_script_ahead();
    app.shell->show();
  }
  auto call_sounds = sounds::CallSounds::start(*app.shell);
  if (!call_sounds) {
    crash::note("the call sounds thread " + call_sounds.error());
    fail_setup(app, "the call sounds thread " + call_sounds.error());
    return;
  }
  app.shell->states().manage(std::move(call_sounds).value());
  app.shell->states().manage(std::make_shared<people::People>(*dir));
  app.shell->states().manage(
      std::make_shared<chats::Chats>(*app.shell, *dir, chats_options(app, settings_state)));
  app.shell->states().manage(std::make_shared<voice::Recorder>());
  auto secrets = std::make_shared<shell::GtkSecretClipboard>();
  secrets->clear_on_shutdown(G_APPLICATION(app.gtk));
  app.shell->states().manage<commands::SecretClipboard>(std::move(secrets));
  // The process lives on in the tray when its window closes: only an exit
  // with a code (the tray's quit) ends it.
  g_application_hold(G_APPLICATION(app.gtk));
  if (!start_background(app, settings_state)) return;
  tls_install.join();
  // The whole core comes up now, so that calls and messages arrive while
  // no window is open.
  chats::warm_up(*app.shell);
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
  app.tray.reset();
  app.shell.reset();
  g_object_unref(app.gtk);
  return status;
}

}  // namespace ostrelid
