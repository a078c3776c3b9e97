// One side of a test in its own process, so that a test can kill it for
// real (SIGKILL) and start it again on the same folder, or run it inside a
// network namespace of its own:
//   chat_side_tool DIR SERVER_URL SERVER_PIN [manual|facade]
// runs a test chat stack with its carrier and incoming registry on DIR (the
// vault's key in DIR/keyring, so the profile reopens), answering what
// arrives as the shell does. With "manual" the stack's tasks are off: the
// mailbox is collected every 100 ms, and texts from links and paths wait
// until "pump". With "facade" what arrives goes through the conversations
// facade, acknowledgements and receipts included. It reads commands, one a
// line, from stdin:
//   send PEER_HEX PATH NAME   sends the file; prints "sent ID"
//   start                     the shell's start pass over my transfers
//   missing PEER_HEX ID       prints "missing A-B C-D ..." (or "missing none")
//   sweep                     asks peers for what incoming transfers lack
//   line PEER_HEX ID          prints "at PROGRESS STATUS PATH" of my copy
//   open PEER_HEX             opens a data path and makes it my link to the
//                             peer; prints "opened in-call" or "opened none"
//   hangup                    hangs the opened path up and forgets the link
//   text PEER_HEX TEXT        sends TEXT; prints "texted ID"
//   road PEER_HEX             prints "road call", "road link" or "road server"
//   answering                 prints "answering N", paths I answer now
//   pump                      applies texts waiting from links and paths;
//                             prints "pumped N"
//   texts PEER_HEX            prints "texts" and a tab before each received
//                             text line's text
//   kept                      prints "kept N", mailbox items taken and not
//                             yet applied
//   friend PEER_HEX           adds the peer as a contact
//   mine PEER_HEX             prints "mine" and a tab before each of my text
//                             lines' "ID STATUS"
//   resend start|MS           the shell's start pass, or its timed pass with
//                             the passes' clock MS ahead (facade only)
//   read PEER_HEX             opens the conversation and sends its read
//                             receipts (facade only)
// and prints, one a line: "ready HEX" once registered, "applied N" after
// each applied item, "line ID PROGRESS STATUS" for each told line, and
// "done COMMAND" after each command.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/chat/envelope_text.h"
#include "core/chat/messenger/carrier.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/transfer_in_service.h"
#include "core/conversations/conversations.h"

namespace {

using namespace ostrelid::chat;
using namespace ostrelid::chat::messenger;
using qn::identity::Fingerprint;

std::mutex out_m;

void say(const std::string& line) {
  std::lock_guard lock(out_m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<std::uint8_t> out;
  if (!f) return out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool manual = argc == 5 && std::string(argv[4]) == "manual";
  const bool facade = argc == 5 && std::string(argv[4]) == "facade";
  if (argc != 4 && !manual && !facade) {
    std::cerr << "usage: chat_side_tool DIR SERVER_URL SERVER_PIN [manual|facade]\n";
    return 2;
  }
  const std::string dir = argv[1];
  ostrelid::runtime::Runtime rt{4};
  testing::ChatStackOptions options;
  options.tasks = !manual;
  options.servers = {testing::entry(argv[2], argv[3])};
  options.keystore = testing::file_keystore(dir + "/keyring");
  // Set after the stack's tasks have started, which read it.
  auto carrier = std::make_shared<std::atomic<std::shared_ptr<Carrier>>>();
  auto messenger = std::make_shared<std::atomic<std::weak_ptr<Messenger>>>();
  auto applied = std::make_shared<std::atomic<std::size_t>>(0);
  options.on_applied = [&rt, carrier, messenger, applied](const Fingerprint& peer,
                                                          const Applied& a) {
    say("applied " + std::to_string(++*applied));
    if (auto c = carrier->load(); c && !a.wants.empty()) c->answer(peer, a.wants);
    auto m = messenger->load().lock();
    if (!m) return;
    if (!a.signals.empty()) m->data_signals(peer, a.signals, true);
    if (a.replies.empty()) return;
    rt.spawn([](std::shared_ptr<Messenger> m, Fingerprint peer,
                std::vector<std::string> texts) -> ostrelid::runtime::Task<void> {
      co_await m->send(peer, std::move(texts), false);
    }(std::move(m), peer, a.replies));
  };
  auto stack = testing::ChatStack::open(rt, dir, options);
  if (!stack) {
    std::cerr << "cannot open the profile in " << dir << "\n";
    return 1;
  }
  auto m = stack->shared_messenger();
  messenger->store(m);
  auto registry = transfer_in::Service::open(dir);
  m->set_transfers(registry);
  std::shared_ptr<ostrelid::conversations::Conversations> conversations;
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  if (facade) {
    using ostrelid::conversations::Conversations;
    m->set_wall_clock([ahead] { return wall_ms() + ahead->load(); });
    conversations = Conversations::make(stack->shared_session(), m);
    carrier->store(conversations->install_carrier());
    auto c = conversations;
    auto told = [applied](auto change) -> ostrelid::runtime::Task<bool> {
      auto got = co_await std::move(change);
      if (got && *got) say("applied " + std::to_string(++*applied));
      co_return got && *got;
    };
    stack->set_arrivals(
        [c, told](ostrelid::signal::SignalMessage message) {
          return told(c->arrived(std::move(message)));
        },
        [c, told](Fingerprint peer, std::string text) {
          return told(c->arrived_on_session(peer, std::move(text)));
        });
  } else {
    carrier->store(Carrier::install(m));
  }
  m->set_on_line([](const std::string&, const ChatLine& line) {
    std::ostringstream text;
    text << "line " << line.id << " " << line.progress << " " << word(line.status);
    say(text.str());
  });
  // Ends before the stack does, however main returns.
  struct Collector {
    std::atomic<bool> on{true};
    std::thread thread;
    ~Collector() {
      on = false;
      if (thread.joinable()) thread.join();
    }
  } collector;
  if (manual) {
    while (!rt.block_on(stack->register_everywhere())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    collector.thread = std::thread([&] {
      while (collector.on) {
        rt.block_on(stack->collect());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  while (!rt.block_on(stack->registered())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  say("ready " + stack->hex());
  ostrelid::roads::SharedCall path;  // the opened data path
  std::string path_peer;
  const auto hang_up = [&] {
    if (!path) return;
    m->roads()->clear_link(path_peer, path);
    path->hangup();
    path.reset();
  };

  std::string command;
  while (std::getline(std::cin, command)) {
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    if (verb == "send") {
      std::string peer_hex, path, name;
      in >> peer_hex >> path >> name;
      auto peer = Fingerprint::from_hex(peer_hex);
      if (!peer) return 2;
      auto line = rt.block_on(carrier->load()->send_transfer(*peer, name, slurp(path), true, false));
      if (!line) {
        std::cerr << "send failed: " << line.error().text() << "\n";
        return 1;
      }
      say("sent " + line->id);
    } else if (verb == "start") {
      rt.block_on(m->resume_transfers(std::nullopt, resume::ResendCause::kStartup));
    } else if (verb == "missing") {
      std::string peer_hex, id;
      in >> peer_hex >> id;
      auto missing = registry->missing(peer_hex, id, 64);
      std::string text = "missing";
      if (!missing) text += " unknown";
      if (missing && missing->ranges.empty()) text += " none";
      for (const auto& r : missing ? missing->ranges : std::vector<ranges::Range>{}) {
        text += " " + std::to_string(r.start) + "-" + std::to_string(r.end);
      }
      say(text);
    } else if (verb == "line") {
      std::string peer_hex, id;
      in >> peer_hex >> id;
      auto peer = Fingerprint::from_hex(peer_hex);
      if (!peer) return 2;
      for (const auto& l : stack->lines(*peer)) {
        if (l.id != id) continue;
        std::ostringstream text;
        text << "at " << l.progress << " " << word(l.status) << " " << l.image_path.value_or("-");
        say(text.str());
      }
    } else if (verb == "sweep") {
      // Past the sweep's first-ask delay.
      rt.block_on(carrier->load()->ask_for_missing(wall_ms() + 13000));
    } else if (verb == "open") {
      std::string peer_hex;
      in >> peer_hex;
      auto peer = Fingerprint::from_hex(peer_hex);
      if (!peer) return 2;
      hang_up();
      path = m->open_data_path(*peer, envelope::new_id());
      path_peer = peer_hex;
      if (path) m->roads()->set_link(peer_hex, path);
      say(std::string("opened ") +
          (path && path->state() == qn::call::CallState::InCall ? "in-call" : "none"));
    } else if (verb == "hangup") {
      hang_up();
    } else if (verb == "text") {
      std::string peer_hex, text;
      in >> peer_hex;
      std::getline(in >> std::ws, text);
      auto peer = Fingerprint::from_hex(peer_hex);
      if (!peer) return 2;
      auto sent = rt.block_on(m->send_text_as(*peer, text, false));
      if (!sent) {
        std::cerr << "text failed: " << sent.error().text() << "\n";
        return 1;
      }
      say("texted " + (sent->lines.empty() ? std::string("none") : sent->lines.front().id));
    } else if (verb == "road") {
      std::string peer_hex;
      in >> peer_hex;
      const auto road = m->roads()->to(peer_hex);
      say(std::holds_alternative<ostrelid::roads::Road::Call>(road.value)   ? "road call"
          : std::holds_alternative<ostrelid::roads::Road::Link>(road.value) ? "road link"
                                                                             : "road server");
    } else if (verb == "answering") {
      say("answering " + std::to_string(m->data_paths()->answering_count()));
    } else if (verb == "pump") {
      say("pumped " + std::to_string(stack->pump_session_texts()));
    } else if (verb == "friend") {
      std::string peer_hex;
      in >> peer_hex;
      if (!stack->session().restore_contact(peer_hex, "Friend", false)) return 2;
    } else if (verb == "mine") {
      std::string peer_hex;
      in >> peer_hex;
      auto peer = Fingerprint::from_hex(peer_hex);
      if (!peer) return 2;
      std::string text = "mine";
      for (const auto& l : stack->lines(*peer)) {
        if (l.mine && l.kind == Kind::kText) text += "\t" + l.id + " " + std::string(word(l.status));
      }
      say(text);
    } else if (verb == "resend" && conversations) {
      std::string when;
      in >> when;
      using ostrelid::chat::resume::ResendCause;
      const bool start = when == "start";
      if (!start) ahead->store(std::stoll(when));
      const ResendCause cause = start ? ResendCause::kStartup : ResendCause::kPeriodic;
      rt.block_on(m->resume_transfers(std::nullopt, cause));
      rt.block_on(m->resend_unsent(std::nullopt, cause));
    } else if (verb == "read" && conversations) {
      std::string peer_hex;
      in >> peer_hex;
      if (!conversations->open(peer_hex)) return 2;
      rt.block_on(conversations->receipts_for(peer_hex));
    } else if (verb == "kept") {
      say("kept " + std::to_string(stack->kept()));
    } else if (verb == "texts") {
      std::string peer_hex;
      in >> peer_hex;
      auto peer = Fingerprint::from_hex(peer_hex);
      if (!peer) return 2;
      std::string text = "texts";
      for (const auto& l : stack->lines(*peer)) {
        if (!l.mine && l.kind == Kind::kText) text += "\t" + l.text;
      }
      say(text);
    } else {
      std::cerr << "unknown command: " << command << "\n";
      return 2;
    }
    say("done " + verb);
  }
  hang_up();
  return 0;
}
