// The lab for end-to-end tests: a private X server, session bus and
// WebKitWebDriver, each a child process stopped by its own id, and a small
// W3C WebDriver client over loopback HTTP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrelid::e2e {

using Env = std::map<std::string, std::string>;

// The key under which WebDriver names an element reference.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A child process; stop() sends SIGTERM, then SIGKILL after 5 s. With a
// netns (a name under /run/netns) it runs inside that network namespace.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const Env& env, const std::string& log,
        const std::string& netns = "");
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // wait answers the exit status, or none when the child outlived ms.
  std::optional<int> wait(int ms);
  void stop();

 private:
  pid_t pid_ = -1;
};

// One private desktop: its own HOME, runtime directory, X display and bus.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  // ready says whether the X server and the bus came up.
  bool ready() const { return ready_; }
  const Env& env() const { return env_; }
  const std::string& root() const { return root_; }
  // A fresh HOME (and XDG folders) for one program, under the root.
  Env home(const std::string& name, const Env& extra = {}) const;

 private:
  std::string root_;
  Env env_;
  bool ready_ = false;
  Child xvfb_, bus_;
};

// A deployment file in root (deployment.json) naming one server by its URL
// and certificate pin; answers its path.
std::string deployment_file(const std::string& root, const std::string& url,
                            const std::string& pin);
// One whose server is unreachable, for programs that need none.
std::string unreachable_deployment(const std::string& root);

// The environment of a program on nearby peers' terms: English, the given
// deployment, its own speaker and microphone ("<name>_spk", "<name>_mic")
// on the sound server, and a system bus of its own.
Env nearby_env(const std::string& name, const std::string& deployment,
               const std::string& pulse_server, const std::string& system_bus);

// close_window asks the X window id (0x...) on display to close, as a
// window manager's close button does (WM_DELETE_WINDOW).
bool close_window(const std::string& display, const std::string& id);

// session_bus starts a dbus-daemon at env's DBUS_SESSION_BUS_ADDRESS (a
// unix:path address) and answers it once it listens; ready says whether it
// did.
Child session_bus(const Env& env, const std::string& log, bool& ready);

// output_of runs a shell command and answers its output, or "exit N" when
// it failed.
std::string output_of(const std::string& command);

// secrets_owned says whether something answers for the Secret Service on
// the bus of env.
bool secrets_owned(const Env& env);
// keyring starts a keyring daemon with an unlocked login keyring on the bus
// of env (its files under env's HOME) and waits until it answers.
Child keyring(const Env& env, const std::string& log);

// children_of answers the live processes whose parent is parent.
std::vector<pid_t> children_of(pid_t parent);

// Minimal HTTP/1.1 on loopback (that of netns when named): answers the
// status and the body.
std::pair<int, std::string> http(const std::string& method, int port, const std::string& path,
                                 const std::string& body = "", const std::string& netns = "");

class WebDriver {
 public:
  // With a netns the driver, and so the program it opens, runs inside it.
  WebDriver(const Env& env, const std::string& log, const std::string& netns = "");
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  bool ready() const { return ready_; }

  // open starts the program with --automation and a session on it.
  bool open(const std::string& binary);
  // close ends the session and answers whether the program has ended.
  bool close();

  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  // script runs JavaScript in the page and answers its value.
  nlohmann::json script(const std::string& source, bool async = false);
  // wait_script polls a script until it answers true, up to ms.
  bool wait_script(const std::string& condition, int ms);
  // click clicks the first element css matches, waiting up to 5 s for one;
  // false when none came.
  bool click(const std::string& css);
  // click_button clicks the first button whose visible text is text (no
  // single quote in it), inside an XPath scope when one is given (as
  // "//div[@role='dialog']"); false when none matched within 5 s or the click failed.
  bool click_button(const std::string& text, const std::string& scope = "");
  // find answers the WebDriver reference of the first element matching css,
  // empty when none (for an action's origin: {kElementKey: reference}).
  std::string find(const std::string& css);
  // perform runs W3C input actions (a list of input sources); pressed keys
  // and buttons stay down until a later perform lets them up.
  bool perform(const nlohmann::json& sources);
  // type sends keystrokes to the first element matching css; for a file
  // input the text is a path, which selects that file as a user would.
  bool type(const std::string& css, const std::string& text);
  // post sends a command as the page does, a JSON payload: {status, body},
  // or {status, bytes} for an answer that is no JSON.
  nlohmann::json post(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // post_bytes sends a raw-body command with extra request headers.
  nlohmann::json post_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes,
                            const std::map<std::string, std::string>& headers = {});
  // record_events keeps every event the page receives from now on;
  // events answers the payloads of those named name, parsed, oldest first.
  void record_events();
  std::vector<nlohmann::json> events(const std::string& name);
  // resize sets the window's outer size.
  bool resize(int width, int height);
  // screenshot answers the page's viewport as a PNG in base64, empty when
  // none came.
  std::string screenshot();

 private:
  int port_ = 0;
  bool ready_ = false;
  std::string netns_;
  Child driver_;
  std::string session_;
};

}  // namespace ostrelid::e2e
