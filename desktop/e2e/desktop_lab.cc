/*
 * Runs programs on a private, headless desktop and drives their web pages. Child forks a program
 * into its own process group, optionally inside a network namespace, and later reaps it. Desktop
 * makes a temporary root, starts Xvfb on an unused display number and then a session bus, and
 * home() adds a separate set of home directories to that shared environment. WebDriver runs
 * WebKitWebDriver as a Child and opens one loopback HTTP connection per command; open() has to
 * succeed first, since the page calls put its session id in their paths. A failed exchange comes
 * back as status 0 or null.
 */
#include "desktop/e2e/desktop_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::e2e {

namespace fs = std::filesystem;
using qn::net::testing::wait_for;

namespace {

std::string netns_path(const std::string& netns) { return "/run/netns/" + netns; }

// enter_netns moves the calling thread into the network namespace at path.
bool enter_netns(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread. Once it has entered, the thread itself keeps the
  // namespace, so the descriptor can be closed either way.
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// The program's path as the shell would find it on PATH; a name with a
// slash stays as it is.
std::string on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  // The bound is inclusive so that an empty last entry is still looked at. With "/a:" the first
  // turn tries "/a/name" and sets at to 3, the string's size; the second gets an empty dir and
  // tries "./name".
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    at = end + 1;
  }
  // Nothing matched: the bare name goes to execve, which does no PATH search and takes it relative
  // to the working directory.
  return name;
}

}  // namespace

// Returns only in the parent, with the child's id in pid_; the child either becomes the program or
// leaves through _exit. If fork fails, pid_ is -1, which wait() and stop() treat as no child.
Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& log,
             const std::string& netns) {
  const std::vector<std::string> entries = qn::net::testing::environment_with(env);
  const std::string space = netns.empty() ? "" : netns_path(netns);
  // Everything the child needs is made before the fork: the parent has
  // threads, and one of them may hold the allocator's lock at that moment,
  // which the child would then wait on for ever.
  std::vector<char*> args, envp;
  // These arrays only point into argv and entries, so both must stay alive and unchanged until
  // execve. The casts are there because execve wants char* const[]; it does not write to the
  // strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string program = on_path(argv.empty() ? std::string() : argv[0]);
  pid_ = fork();
  if (pid_ != 0) return;
  // Opened in append mode, so stdout and stderr share one log and an earlier run's text is kept.
  // If the open fails, the child goes on with the output it inherited.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  // Exit code 126 means the namespace could not be entered, 127 below that the program could not
  // be started; wait() passes both on.
  if (!space.empty() && !enter_netns(space)) _exit(126);
  setpgid(0, 0);  // its own group, so that stop() takes its helpers too
  execve(program.c_str(), args.data(), envp.data());
  _exit(127);
}

std::string deployment_file(const std::string& root, const std::string& url,
                            const std::string& pin) {
  const std::string path = root + "/deployment.json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path) << nlohmann::json{{"servers", nlohmann::json::array({{{"url", url},
                                                                            {"certSha256", pin},
                                                                            {"region", "test"}}})}}
                             .dump();
  return path;
}

std::string unreachable_deployment(const std::string& root) {
  return deployment_file(root, "https://127.0.0.1:9", std::string(64, '0'));
}

Env nearby_env(const std::string& name, const std::string& deployment,
               const std::string& pulse_server, const std::string& system_bus) {
  // The source is the monitor of a sink: for the name "a", sound goes out to a_spk, and whatever a
  // test plays into the sink a_mic is what the program records.
  return Env{{"LANGUAGE", "en"},
             {"OSTRELID_DEPLOYMENT", deployment},
             {"PULSE_SERVER", pulse_server},
             {"PULSE_SINK", name + "_spk"},
             {"PULSE_SOURCE", name + "_mic.monitor"},
             {"DBUS_SYSTEM_BUS_ADDRESS", system_bus}};
}

// Polls for up to ms without blocking in waitpid. Answers the exit code, or 128 plus the signal
// number, so a child ended by SIGTERM (15) gives 143. Empty means it is still running or there is
// no child to wait for.
std::optional<int> Child::wait(int ms) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  std::optional<int> done;
  wait_for(
      [&] {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) done = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A waitpid error (-1) ends the polling as well, and leaves done empty.
        return r != 0;
      },
      ms);
  // The id is reaped and the system may give it to another process, so it is forgotten here; a
  // later stop() then does nothing.
  if (done) pid_ = -1;
  return done;
}

void Child::stop() {
  if (pid_ <= 0) return;
  // A negative id addresses the whole process group, which the child made with setpgid before it
  // ran the program.
  kill(-pid_, SIGTERM);
  if (!wait(5000)) {
    kill(-pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait may block; it also keeps the child from
    // staying behind as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

namespace {

// Whether the X lock file names pid as its server.
bool owns_lock(const std::string& lock, pid_t pid) {
  // pid is -1 once Child::wait has reaped a server that stopped early; such a server owns nothing.
  if (pid <= 0) return false;
  std::ifstream file(lock);
  long owner = 0;
  return static_cast<bool>(file >> owner) && owner == pid;
}

}  // namespace

// Runs command through the shell and answers its output. On a nonzero status the output is dropped
// for "exit N"; if popen fails, the status of -1 reads as "exit 255".
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = pipe ? pclose(pipe) : -1;
  if (status != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return out;
}

bool secrets_owned(const Env& env) {
  // gdbus prints the reply as "(true,)" or "(false,)". A failed call becomes output_of's "exit N",
  // which has no "true" in it and so counts as not owned.
  return output_of("DBUS_SESSION_BUS_ADDRESS=" + env.at("DBUS_SESSION_BUS_ADDRESS") +
                   " gdbus call --session --dest org.freedesktop.DBus --object-path "
                   "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                   "org.freedesktop.secrets 2>/dev/null")
             .find("true") != std::string::npos;
}

Child session_bus(const Env& env, const std::string& log, bool& ready) {
  ready = false;
  // The bus prints its address on the pipe once it listens (its socket
  // file appears at bind, a moment before).
  int listening[2];
  // Both ends start as close-on-exec, so the read end does not reach the daemon; the next line
  // lifts this for the write end alone, whose number the daemon gets in --print-address.
  if (pipe2(listening, O_CLOEXEC) != 0) return Child();
  fcntl(listening[1], F_SETFD, 0);  // the daemon inherits the write end
  // With --nofork the daemon stays the very process that Child holds, so stop() and wait() act on
  // it and not on a launcher that has already left.
  Child bus({"dbus-daemon", "--session", "--address=" + env.at("DBUS_SESSION_BUS_ADDRESS"),
             "--nofork", "--nopidfile", "--print-address=" + std::to_string(listening[1])},
            env, log);
  // The parent's copy of the write end must go before the read: if the daemon dies without
  // printing, the read loop sees the end of the pipe only when no writer is left.
  close(listening[1]);
  std::string address;
  char c = 0;
  while (read(listening[0], &c, 1) == 1 && c != '\n') address += c;
  close(listening[0]);
  // An empty address means the pipe closed before the daemon printed anything.
  ready = !address.empty();
  return bus;
}

Child keyring(const Env& env, const std::string& log) {
  // The daemon reads the keyring's password from its standard input. It is one part of a shell
  // pipeline, so Child's pid is the shell's; stopping reaches the daemon through the process
  // group.
  Child daemon({"sh", "-c",
                "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
               env, log);
  // Clients look the service up by its bus name, so this gives the daemon up to 10 seconds to
  // claim it. The Child is returned whether or not that happened.
  wait_for([&] { return secrets_owned(env); }, 10000);
  return daemon;
}

// Finds direct children only, by reading each process's parent id from /proc; grandchildren are
// not followed.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // atoi gives 0 for entries that are not processes, such as "self" or "meminfo", and the next
    // line skips them.
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. "812 (a) b) S 40" leaves "S 40": state S, parent 40.
    const auto close = line.rfind(')');
    // A process can end between the listing and the read; its line is then empty and it is passed
    // over.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has already exited and closed its connections, and only waits for its parent to
    // reap it, so it does not count as running.
    if (ppid == parent && state != 'Z') out.push_back(pid);
  }
  return out;
}

// Builds the root directory, the display and the bus in that order, since each uses paths or
// variables set before it. ready_ is set only by the last step, so an early return leaves the
// desktop not ready.
Desktop::Desktop() {
  std::string pattern = (fs::temp_directory_path() / "ostrelid-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs pattern's own writable buffer.
  root_ = mkdtemp(pattern.data());
  const std::string runtime = root_ + "/run";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  env_["XDG_RUNTIME_DIR"] = runtime;
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
  env_["NO_AT_BRIDGE"] = "1";
  env_["GDK_BACKEND"] = "x11";
  // Numbers are looked up in the file system, never left to the server:
  // in a test's own network namespace the abstract socket of a display in
  // use elsewhere looks free. Two test processes may still pick one number
  // at once; the loser's server stops on the lock and the next is tried.
  bool started = false;
  // Starting from the process id spreads parallel tests over 40 to 339: id 1234 gives 1234 % 300 =
  // 34, so display 74. The search goes up from there and gives up after 999.
  for (int n = 40 + getpid() % 300; !started && n < 1000; ++n) {
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      continue;
    }
    env_["DISPLAY"] = ":" + std::to_string(n);
    xvfb_ = Child({"Xvfb", env_["DISPLAY"], "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                  env_, root_ + "/xvfb.log");
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // The wait ends when the lock appears or the server exits. The lock may be that of another
    // process which took the same number, so the id written in it decides whether this server won.
    started = wait_for([&] { return fs::exists(lock) || xvfb_.wait(0).has_value(); }, 10000) &&
              owns_lock(lock, xvfb_.pid());
  }
  if (!started) return;
  bool listening = false;
  bus_ = session_bus(env_, root_ + "/bus.log", listening);
  // The lock can exist before the server accepts clients, so a real connection is tried. The
  // display is named on the command line because std::system runs with the test's own environment,
  // not env_.
  const std::string probe = "xdpyinfo -display " + env_["DISPLAY"] + " >/dev/null 2>&1";
  ready_ = listening && wait_for([&] { return std::system(probe.c_str()) == 0; }, 10000);
}

Desktop::~Desktop() {
  bus_.stop();
  xvfb_.stop();
  // The error code form of remove_all keeps a failed removal from throwing out of the destructor.
  // Setting OSTRELID_KEEP_E2E leaves the logs and homes in place.
  std::error_code ignored;
  if (!std::getenv("OSTRELID_KEEP_E2E")) fs::remove_all(root_, ignored);
}

// Makes the directories under the shared root and answers a copy of the desktop's environment. The
// same name gives the same home again with its files, so a program can be restarted on its old
// data.
Env Desktop::home(const std::string& name, const Env& extra) const {
  Env env = env_;
  const std::string home = root_ + "/" + name;
  for (const char* dir : {"", "/.config", "/.local/share", "/.cache"}) {
    fs::create_directories(home + dir);
  }
  env["HOME"] = home;
  env["XDG_CONFIG_HOME"] = home + "/.config";
  env["XDG_DATA_HOME"] = home + "/.local/share";
  env["XDG_CACHE_HOME"] = home + "/.cache";
  // Applied last, so extra can replace any variable set above.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Sends one request to the loopback address and answers the status and the body, or {0, ""} when
// there is no connection or no complete response head.
std::pair<int, std::string> http(const std::string& method, int port, const std::string& path,
                                 const std::string& body, const std::string& netns) {
  int fd = -1;
  if (netns.empty()) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
  } else {
    // A socket stays in the namespace it was made in: make it on a thread
    // that entered netns.
    std::thread([&] {
      // The thread is thrown away after the socket is made, so the caller's own thread never
      // leaves its namespace.
      if (enter_netns(netns_path(netns))) fd = socket(AF_INET, SOCK_STREAM, 0);
    }).join();
  }
  if (fd < 0) return {0, ""};
  // A driver that never answers fails the call instead of hanging the test.
  const timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {0, ""};
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // send may take only part of the request. MSG_NOSIGNAL turns a closed peer into an error here
  // instead of a SIGPIPE that would end the test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char chunk[16384];
  // The request asks for "Connection: close", so the end of the stream marks the end of the
  // response and Content-Length need not be read.
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, n);
  close(fd);
  const auto head_end = response.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long and its status starts at index 9, which is where atoi
  // reads below.
  if (response.size() < 12 || head_end == std::string::npos) return {0, ""};
  const int status = std::atoi(response.c_str() + 9);
  std::string head = response.substr(0, head_end), rest = response.substr(head_end + 4);
  // Header names are case-insensitive, so the head is lowered before the search; the body is left
  // as it came.
  for (char& c : head) c = static_cast<char>(std::tolower(c));
  if (head.find("transfer-encoding: chunked") == std::string::npos) return {status, rest};
  std::string decoded;
  // Each chunk is a hex size, a line end, the data and another line end. In
  // "5\r\nhello\r\n0\r\n\r\n" line is 1, the data starts at 3, and at moves to 1 + 2 + 5 + 2 = 10,
  // where the size 0 ends the loop.
  for (std::size_t at = 0; at < rest.size();) {
    const auto line = rest.find("\r\n", at);
    const std::size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
    if (line == std::string::npos || size == 0) break;
    decoded += rest.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return {status, decoded};
}

WebDriver::WebDriver(const Env& env, const std::string& log, const std::string& netns)
    : port_(qn::net::testing::free_tcp_port()), netns_(netns) {
  driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log, netns);
  ready_ = wait_for([&] { return http("GET", port_, "/status", "", netns_).first == 200; }, 10000);
}

WebDriver::~WebDriver() {
  // The session is ended through the driver, so this has to come before the driver is stopped.
  close();
  driver_.stop();
}

bool WebDriver::open(const std::string& binary) {
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  const auto answer = command("POST", "/session", capabilities);
  // contains is false for anything but an object, so a null from command() ends here too.
  if (!answer.contains("sessionId")) return false;
  session_ = answer["sessionId"];
  return true;
}

// Does nothing and answers true when no session is open, so calling it again is harmless. False
// means the driver still had a running child after a minute.
bool WebDriver::close() {
  if (session_.empty()) return true;
  command("DELETE", "/session/" + session_);
  session_.clear();
  // The program leaves the bus before a new one may claim its name; a
  // sanitizer build's exit (the leak check) can take seconds under load.
  return wait_for([&] { return children_of(driver_.pid()).empty(); }, 60000);
}

// Unwraps the "value" that WebDriver puts around its answers; null stands for no connection or
// unreadable JSON, but also for a real null. A refused command comes back as an object with an
// "error" entry, which callers look for.
nlohmann::json WebDriver::command(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) {
  const auto [status, text] = http(method, port_, path, method == "GET" ? "" : body.dump(), netns_);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("value")) return nullptr;
  return parsed["value"];
}

// source is a function body: the sync form must return its result, while the async form must hand
// it to the callback that WebDriver adds as the last argument.
nlohmann::json WebDriver::script(const std::string& source, bool async) {
  return command("POST", "/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                 {{"script", source}, {"args", nlohmann::json::array()}});
}

bool WebDriver::wait_script(const std::string& condition, int ms) {
  // A null or an error object does not equal true, so a page that is still loading, or a condition
  // that throws, is just tried again until ms runs out.
  return wait_for([&] { return script("return Boolean(" + condition + ");") == true; }, ms);
}

namespace {

// The WebDriver id of the first element matching css (or another
// strategy's query), empty when none.
std::string element(WebDriver& driver, const std::string& session, const std::string& css,
                    const char* strategy = "css selector") {
  const auto found = driver.command("POST", "/session/" + session + "/element",
                                    {{"using", strategy}, {"value", css}});
  // When nothing matches, the answer is an error object without this key.
  if (!found.is_object() || !found.contains(kElementKey)) return {};
  return found[kElementKey];
}

// The element to act on, given a few seconds to appear: a page draws what
// a command's answer brings a moment after the test asked for it.
std::string element_soon(WebDriver& driver, const std::string& session, const std::string& css,
                         const char* strategy = "css selector") {
  std::string id;
  wait_for([&] { return !(id = element(driver, session, css, strategy)).empty(); }, 5000);
  return id;
}

}  // namespace

// True says that the element appeared and the click was sent; click_button also looks at the
// driver's answer.
bool WebDriver::click(const std::string& css) {
  const std::string id = element_soon(*this, session_, css);
  if (id.empty()) return false;
  command("POST", "/session/" + session_ + "/element/" + id + "/click");
  return true;
}

bool WebDriver::click_button(const std::string& text, const std::string& scope) {
  const std::string id =
      element_soon(*this, session_, scope + "//button[normalize-space(.)='" + text + "']", "xpath");
  if (id.empty()) return false;
  const auto answer = command("POST", "/session/" + session_ + "/element/" + id + "/click");
  return !(answer.is_object() && answer.contains("error"));
}

// Looks once without waiting, so an empty answer describes the page as it is now.
std::string WebDriver::find(const std::string& css) { return element(*this, session_, css); }

bool WebDriver::perform(const nlohmann::json& sources) {
  const auto answer =
      command("POST", "/session/" + session_ + "/actions", {{"actions", sources}});
  // A successful action is answered with null, so only an "error" entry counts as failure.
  return !(answer.is_object() && answer.contains("error"));
}

bool WebDriver::type(const std::string& css, const std::string& text) {
  // Unlike the clicks, this does not wait for the element; it must already be on the page.
  const std::string id = element(*this, session_, css);
  if (id.empty()) return false;
  const auto answer =
      command("POST", "/session/" + session_ + "/element/" + id + "/value", {{"text", text}});
  return !(answer.is_object() && answer.contains("error"));
}

namespace {

// The page's own request to the command bridge; the script's last argument
// is WebDriver's callback.
std::string fetch_script(const std::string& name, const std::string& body,
                         const nlohmann::json& headers) {
  // body is a JavaScript expression, not text to send. The result has the status with either the
  // parsed JSON or, when the reply does not parse, its raw bytes; a failed fetch gives the error
  // as a string.
  return "const done = arguments[arguments.length - 1];"
         "fetch('ostrelid-ipc://localhost/" +
         name + "', {method: 'POST', body: " + body + ", headers: " + headers.dump() +
         "}).then(async r => { const b = new Uint8Array(await r.arrayBuffer());"
         " try { done({status: r.status, body: JSON.parse(new TextDecoder().decode(b))}); }"
         " catch (e) { done({status: r.status, bytes: Array.from(b)}); } },"
         " e => done(String(e)));";
}

}  // namespace

nlohmann::json WebDriver::post(const std::string& name, const nlohmann::json& args) {
  // The dumped JSON is read by the page as a JavaScript literal, and JSON.stringify turns it back
  // into the text that is sent.
  return script(fetch_script(name, "JSON.stringify(" + args.dump() + ")",
                             {{"x-ostrelid-payload", "json"}}),
                true);
}

nlohmann::json WebDriver::post_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                     const std::map<std::string, std::string>& headers) {
  nlohmann::json all = headers;
  // Set after the caller's headers are copied, so it wins over an entry of the same name.
  all["x-ostrelid-payload"] = "bytes";
  // Sent as base64 and decoded in the page: a JSON array of a photo's bytes
  // is several times its size.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes become four 6-bit digits, and missing bytes count as zero and show as "=". The
    // two bytes 0x4D 0x61 give n = 0x4D6100, the digits 19, 22 and 4, and so "TWE=".
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return script(fetch_script(name, "Uint8Array.from(atob('" + b64 + "'), c => c.charCodeAt(0))",
                             all),
                true);
}

void WebDriver::record_events() {
  // Wraps the page's event function so that each event is noted and then passed on. The check on
  // __seen keeps a second call from wrapping twice and recording events double; a newly loaded
  // page starts without it and needs another call.
  script(
      "if (!window.__seen) { window.__seen = []; const deliver = window.__ostrelid.event;"
      "window.__ostrelid.event = (n, p) => { window.__seen.push([n, p]); deliver(n, p); }; }"
      "return 1;");
}

// Answers the payloads of the events called name, in order of arrival, since record_events() ran
// on this page; without it the list is empty.
std::vector<nlohmann::json> WebDriver::events(const std::string& name) {
  std::vector<nlohmann::json> out;
  const auto seen = script("return window.__seen || [];");
  if (!seen.is_array()) return out;
  for (const auto& e : seen) {
    if (!e.is_array() || e.size() != 2 || e[0] != name) continue;
    // A payload that is a string is parsed as JSON; if that fails, the entry is a discarded value,
    // not an exception.
    out.push_back(e[1].is_string() ? nlohmann::json::parse(e[1].get<std::string>(), nullptr, false)
                                   : e[1]);
  }
  return out;
}

bool WebDriver::resize(int width, int height) {
  const auto rect = command("POST", "/session/" + session_ + "/window/rect",
                            {{"width", width}, {"height", height}});
  // Success is seen from the window's rectangle in the answer, not by comparing it with the size
  // asked for.
  return rect.is_object() && rect.contains("width");
}

// The image is WebDriver's base64 text of a PNG, not decoded here; empty when the driver gave
// none.
std::string WebDriver::screenshot() {
  const auto png = command("GET", "/session/" + session_ + "/screenshot");
  return png.is_string() ? png.get<std::string>() : std::string();
}

}  // namespace ostrelid::e2e
