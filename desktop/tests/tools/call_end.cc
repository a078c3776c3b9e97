// One end of a call for tests: holds one engine call over UDP (it answers
// on a port or dials one), runs the device audio on it with the route text
// it was given, and obeys lines on its standard input:
//   mute | unmute | restart | saver on | saver off | quality | mode | hangup
// It answers each on standard output, one line, and ends after hangup.
//   ostrelid_call_end answer <port> <route>
//   ostrelid_call_end dial <host> <port> <route>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/calls.h"
#include "engine_binding/call.h"
#include "engine_binding/identity.h"

namespace {

using ostrelid::calls::DeviceAudio;

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

int usage() {
  std::cerr << "usage: ostrelid_call_end answer <port> <route> | dial <host> <port> <route>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  const bool dials = role == "dial";
  if (!(role == "answer" && argc == 4) && !(dials && argc == 5)) return usage();
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[dials ? 3 : 2]));
  const std::string route = argv[dials ? 4 : 3];

  auto identity = qn::identity::Identity::generate();
  if (!identity.ok()) {
    say("failed: " + identity.error().text());
    return 1;
  }
  auto made = dials ? qn::call::Call::dial(identity.value(), argv[2], port, std::nullopt)
                    : qn::call::Call::answer_ex(identity.value(), port, 30000);
  if (!made.ok()) {
    say("failed: " + made.error().text());
    return 1;
  }
  auto call = std::make_shared<qn::call::Call>(std::move(made).value());
  call->start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (call->state() != qn::call::CallState::InCall) {
    if (call->state() == qn::call::CallState::Ended || call->state() == qn::call::CallState::Failed ||
        std::chrono::steady_clock::now() > until) {
      say("failed: the call did not come up");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  DeviceAudio audio;
  std::unique_ptr<ostrelid::calls::MediaHandle> handle;
  auto start = [&] {
    handle.reset();  // as the calls service does on a stall: drop, then start
    auto started = audio.start(call, route);
    if (!started) {
      say("failed: " + started.error());
      return;
    }
    handle = std::move(started).value();
    say("started");
  };
  start();
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "mute" || line == "unmute") {
      ostrelid::calls::MUTED.store(line == "mute");
      say("ok");
    } else if (line == "restart") {
      start();
    } else if (line == "saver on" || line == "saver off") {
      ostrelid::calls::DATA_SAVER.store(line == "saver on");
      say("ok");
    } else if (line == "quality") {
      say(ostrelid::calls::quality_json(ostrelid::calls::quality_now()).dump());
    } else if (line == "mode") {
      say(std::string("send ") + (call->send_mode() ? "wide" : "narrow") + " receive " +
          (call->receive_mode() ? "wide" : "narrow"));
    } else if (line == "hangup") {
      break;
    } else {
      say("unknown: " + line);
    }
  }
  handle.reset();
  call->hangup();
  say("bye");
  return 0;
}
