/*
 * Builds a throwaway desktop session for keyring tests and tears it down again. The constructor
 * runs its stages in a fixed order (folders and environment, bus, then the keyring daemon when
 * asked for), since each needs what the one before set up; a failing stage writes error_ and ends
 * the sequence. The destructor therefore has to cope with a half-built session. Locking and
 * unlocking go to the daemon directly over bus_, not through libsecret. The environment is
 * process-wide, so two sessions must not be in use at once.
 */
#include "core/keyring/testing/private_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/net/testing/test_helpers.h"

extern char** environ;

namespace ostrelid::keyring::testing {
namespace {

namespace fs = std::filesystem;

// Session bus configuration without service folders, so that a missing
// keyring daemon is never started behind the test's back.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// spawn starts argv[0] from PATH with the given descriptors as its standard
// input and output (-1: /dev/null) and extra_fd, when not -1, as fd 3.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int extra_fd) {
  // The actions run in the child only. dup2 clears close-on-exec on the copy, so the child keeps
  // the copies while the O_CLOEXEC originals close at exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a child and reaps it, blocking until it has gone. The guard matters: kill with 0 or -1
// would signal a whole group of processes. SIGTERM stays pending on a suspended process, so a test
// that paused the daemon has to resume it first.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

constexpr const char* kPassword = "session-test";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

// call makes one synchronous call to the keyring daemon; nothing on failure.
GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
               const char* reply_type) {
  // A floating args is consumed here; the caller owns the reply and must unref it. A reply of
  // another type than reply_type, or none within 5 s, also gives null, and the reason is dropped.
  return g_dbus_connection_call_sync(bus, kSecrets, kSecretsPath, interface, method, args,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

// Asks the bus itself, so it works before the name's owner exists; no reply within 1 s counts as
// not owned.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

PrivateSession::PrivateSession(Keyring keyring) {
  if (!make_folders() || !start_bus()) return;
  if (keyring == Keyring::kUnlocked) start_keyring();
}

PrivateSession::~PrivateSession() {
  // Drop every connection before the bus goes, so that its end is no signal
  // to this process.
  secret_service_disconnect();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // The keyring daemon is a client of the bus, so it goes first. The folder goes last because the
  // socket and the log lie in it.
  stop(keyring_pid_);
  stop(bus_pid_);
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

bool PrivateSession::make_folders() {
  char tmpl[] = "/tmp/ostrelid-session-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "no temporary folder";
    return false;
  }
  root_ = tmpl;
  const std::string home = root_ + "/home";
  const std::string run = root_ + "/run";
  std::error_code ec;
  for (const char* sub : {"/.config", "/.local/share", "/.cache"}) {
    fs::create_directories(home + sub, ec);
  }
  fs::create_directories(run, ec);
  fs::permissions(run, fs::perms::owner_all, ec);
  if (ec) {
    error_ = "folders: " + ec.message();
    return false;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  return true;
}

bool PrivateSession::start_bus() {
  const std::string socket = root_ + "/run/bus";
  std::string config = kBusConfig;
  // 5 is the length of the placeholder. The temporary stream below closes at the end of its
  // statement, so the file is complete before the daemon reads it.
  config.replace(config.find("@BUS@"), 5, socket);
  const std::string config_path = root_ + "/bus.conf";
  std::ofstream(config_path) << config;

  // dbus-daemon prints its address on fd 3 once it listens.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return false;
  }
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + config_path, "--nofork", "--nopidfile",
                    "--print-address=3"},
                   -1, -1, ready[1]);
  ::close(ready[1]);
  // Our copy of the write end is closed by now, so a daemon that dies early ends the loop with end
  // of file and leaves address empty instead of blocking it.
  std::string address;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(ready[0]);
  if (bus_pid_ <= 0 || address.empty()) {
    error_ = "the session bus did not start";
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    error_ = std::string("session bus: ") + error->message;
    g_error_free(error);
    return false;
  }
  // By default GIO ends the process when the shared bus connection closes; a test must outlive its
  // bus.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  return true;
}

bool PrivateSession::start_keyring() {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return false;
  }
  const int log =
      ::open((root_ + "/keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       input[0], log, -1);
  ::close(input[0]);
  if (log >= 0) ::close(log);
  // The login keyring's password, read once from standard input.
  const std::string password = kPassword;
  const bool written =
      ::write(input[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(input[1]);
  if (keyring_pid_ <= 0 || !written) {
    error_ = "the keyring daemon did not start";
    return false;
  }
  // A running process is not enough: calls made before the daemon owns its name would fail, as
  // this bus starts nothing on demand.
  if (!qn::net::testing::wait_for([&] { return name_has_owner(bus_, "org.freedesktop.secrets"); },
                                  10000)) {
    std::ifstream log_in(root_ + "/keyring.log");
    error_ = "the keyring daemon did not take its bus name: " +
             std::string(std::istreambuf_iterator<char>(log_in), {});
    return false;
  }
  return true;
}

// Finds the path behind the default alias. The service answers "/" when the alias is unset, which
// becomes an empty string, the same as a failed call. The path is borrowed, hence the copy before
// the unref.
std::string PrivateSession::login_collection() {
  if (bus_ == nullptr) return {};
  GVariant* reply = call(bus_, "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)");
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out == "/" ? std::string() : out;
}

bool PrivateSession::lock() {
  const std::string collection = login_collection();
  if (collection.empty()) return false;
  const gchar* objects[] = {collection.c_str()};
  GVariant* reply =
      call(bus_, "org.freedesktop.Secret.Service", "Lock",
           g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
  if (reply == nullptr) return false;
  GVariant* locked = g_variant_get_child_value(reply, 0);
  // The reply lists the objects locked at once, then a prompt path. One was asked for, so one
  // entry is success; an empty list, as when a prompt is needed, is false.
  const bool done = g_variant_n_children(locked) == 1;
  g_variant_unref(locked);
  g_variant_unref(reply);
  return done;
}

bool PrivateSession::unlock() {
  const std::string collection = login_collection();
  if (collection.empty()) return false;
  GVariant* opened = call(bus_, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (opened == nullptr) return false;
  const gchar* secret_session = nullptr;
  GVariant* output = nullptr;
  // secret_session is borrowed from opened, so opened is kept until the last call has used it;
  // output is a reference of our own.
  g_variant_get(opened, "(v&o)", &output, &secret_session);
  g_variant_unref(output);
  GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword,
                                                 std::char_traits<char>::length(kPassword), 1);
  // A Secret Service secret: session path, cipher parameters, value, content type. The parameters
  // are empty because a plain session encrypts nothing.
  GVariant* master = g_variant_new("(o@ay@ays)", secret_session,
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   password, "text/plain");
  GVariant* reply = call(bus_, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection.c_str(), master), "()");
  g_variant_unref(opened);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace ostrelid::keyring::testing
