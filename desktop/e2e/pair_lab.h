// Two programs on one X server for tests between two people: each with its
// own HOME, runtime folder, session bus and keyring daemon, a recording
// "xdg-open" first on its PATH and a WebDriver of its own. The test names
// the rendezvous server and anything else through the extra environment (a
// PATH there is the program's alone, behind the recording opener's folder).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/e2e/desktop_lab.h"

namespace ostrelid::e2e {

// recording_opener writes an "xdg-open" into bin that records its
// arguments in bin/recorded.part (the count, then one per line) and
// marks bin/recorded.done when written.
void recording_opener(const std::string& bin);

// enter_host_network moves this process into a network namespace of its
// own whose loopback also carries a routable host address, so that the
// programs' call agents find a host candidate (the suite's namespace has
// loopback alone, which they skip). Call it before any thread or child
// starts: they stay where they were.
bool enter_host_network();

class Program {
 public:
  // With a netns (a name under /run/netns) the program runs inside that
  // network namespace; its bus, keyring and the display are reached by
  // path, from anywhere.
  Program(const Desktop& desktop, const std::string& name, const Env& extra,
          const std::string& netns = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // ready: the bus and the keyring answer.
  bool ready() const { return ready_; }
  // start opens the program under WebDriver, waits for the home screen,
  // records the page's events and reads the own key; close ends it.
  bool start(const std::string& binary, int ms);
  bool close();

  WebDriver& page() { return *driver_; }
  const Env& env() const { return env_; }
  const std::string& home() const { return env_.at("HOME"); }
  // key: the own fingerprint in hex; link: its "qn" link.
  const std::string& key() const { return key_; }
  const std::string& link() const { return link_; }
  // log: what the driver and the program printed.
  std::string log() const;

 private:
  std::string name_, root_, netns_;
  Env env_;
  Child bus_, keyring_;
  std::unique_ptr<WebDriver> driver_;
  std::string key_, link_;
  bool ready_ = false;
};

}  // namespace ostrelid::e2e
