/*
 * Builds a program's private surroundings first and drives the program second. The Program
 * constructor fills env_, writes the recording opener and starts the bus, then the keyring that
 * answers on it. start() launches a WebDriver from that finished environment and keeps the key and
 * link the page reports. close() drops the driver, and the destructor calls it before stopping the
 * keyring and the bus.
 */
#include "desktop/e2e/pair_lab.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/tests/test_dir.h"
#include "engine/net/testing/netns.h"

namespace ostrelid::e2e {

namespace fs = std::filesystem;

void recording_opener(const std::string& bin) {
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n"
                                      "out=\"${0%/*}/recorded\"\n"
                                      "printf '%s' \"$#\" > \"$out.part\"\n"
                                      "for a in \"$@\"; do printf '\\n%s' \"$a\" >> "
                                      "\"$out.part\"; done\n"
                                      ": > \"$out.done\"\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
}

bool enter_host_network() {
  using qn::net::testing::run_command;
  // The same address and route as give_host_address, here for the process.
  return ::unshare(CLONE_NEWNET) == 0 && run_command({"ip", "link", "set", "lo", "up"}) &&
         run_command({"ip", "addr", "add", "198.18.77.1/24", "dev", "lo"}) &&
         run_command({"ip", "route", "add", "192.0.2.0/24", "via", "198.18.77.2", "dev", "lo"});
}

Program::Program(const Desktop& desktop, const std::string& name, const Env& extra,
                 const std::string& netns)
    : name_(name), root_(desktop.root()), netns_(netns) {
  env_ = desktop.home(name, extra);
  // A runtime folder and bus of its own: one program per bus name, and one
  // keyring daemon per runtime folder.
  const std::string runtime = env_.at("HOME") + "/run";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  env_["XDG_RUNTIME_DIR"] = runtime;
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
  const std::string bin = env_.at("HOME") + "/bin";
  recording_opener(bin);
  const char* path = std::getenv("PATH");
  env_["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  bool listening = false;
  bus_ = session_bus(env_, root_ + "/" + name + "-bus.log", listening);
  // Without a bus no keyring is started and ready_ stays false.
  if (!listening) return;
  keyring_ = keyring(env_, root_ + "/" + name + "-keyring.log");
  ready_ = secrets_owned(env_);
  // An extra PATH (one without an opener, say) is the program's alone: the
  // bus and the keyring keep the test's.
  if (const auto given = extra.find("PATH"); given != extra.end())
    env_["PATH"] = bin + ":" + given->second;
}

Program::~Program() {
  close();
  keyring_.stop();
  bus_.stop();
}

bool Program::start(const std::string& binary, int ms) {
  driver_ = std::make_unique<WebDriver>(env_, root_ + "/" + name_ + "-driver.log", netns_);
  if (!driver_->ready() || !driver_->open(binary)) return false;
  if (!driver_->wait_script("document.querySelector('main.app #tab-chats') !== null", ms)) {
    return false;
  }
  // Recording starts only once the home screen is up; events() does not have anything earlier.
  driver_->record_events();
  const auto me = driver_->post("me");
  if (!me.is_object() || me["status"] != 200) return false;
  // A missing field becomes an empty string, which the length check below turns into a failed
  // start.
  key_ = me["body"].value("key", "");
  link_ = me["body"].value("uri", "");
  return key_.size() == 64;
}

bool Program::close() {
  // Never started or already closed counts as ended, so the destructor may follow an explicit
  // close().
  if (!driver_) return true;
  const bool ended = driver_->close();
  driver_.reset();
  return ended;
}

std::string Program::log() const { return testing::slurp(root_ + "/" + name_ + "-driver.log"); }

}  // namespace ostrelid::e2e
