// Memory of a receiver under a flood of mailbox items, by kind: garbage,
// items sealed to someone else, and repeats of one real text of a contact
// (each opened, applied as a duplicate and acknowledged again). B runs its
// mailbox tasks and hands every chat item to the conversations facade, as
// the shell does; A posts to B's mailbox on a rendezvous server that runs
// in a child process, so that what it holds is not counted here. After
// every 2,000 items a fresh text of A's is posted and awaited, and the heap
// in use (malloc's count over all arenas; A's part of it does not grow),
// the free memory malloc keeps and the resident size are printed.
//
//   flood_memory_bench [ITEMS_PER_KIND [KINDS]]  (10,000 of each; KINDS as
//                                                "garbage,foreign,repeats")
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/send.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/conversations.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace {

namespace chat = ostrelid::chat;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::ChatStackOptions;
using ostrelid::rendezvous::testing::RendezvousServer;
using qn::identity::Identity;
using namespace std::chrono_literals;

constexpr int kStep = 2000;

// serve: the server in a child process; its address and pin come back on
// a pipe, and it ends when the parent closes the other one.
struct Served {
  pid_t pid = -1;
  int keep = -1;
  std::string url, pin;
};

Served serve() {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(2);
  Served s;
  s.pid = fork();
  if (s.pid == 0) {
    close(up[0]);
    close(down[1]);
    ostrelid::tls::testing::TestAuthority authority;
    RendezvousServer::Config config;
    config.credentials = authority.issue({});
    config.wait_hold = 200ms;
    // As real servers do: each item goes out once. A server that hands out
    // every unexpired item on each read makes the reads, and what B holds
    // of them, grow with the flood itself.
    config.hand_out_once = true;
    RendezvousServer server(config);
    const std::string line = server.base_url() + " " + server.pin() + "\n";
    (void)!write(up[1], line.data(), line.size());
    char c;
    while (read(down[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  s.keep = down[1];
  std::string line;
  char c;
  while (read(up[0], &c, 1) == 1 && c != '\n') line += c;
  close(up[0]);
  const auto space = line.find(' ');
  s.url = line.substr(0, space);
  s.pin = line.substr(space + 1);
  return s;
}

// Heap: what malloc has handed out and not had back, in all arenas (the
// threads' arenas too): memory taken from the system less the free chunks
// it holds, plus the large blocks mapped on their own; and those free
// chunks, which malloc keeps for later.
struct Heap {
  double in_use = 0, kept_free = 0;
};

Heap heap_mib() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return {};
  malloc_info(0, f);
  std::fclose(f);
  const std::string xml(text, size);
  std::free(text);
  // The totals of all arenas follow the last </heap>.
  const std::string totals = xml.substr(xml.rfind("</heap>"));
  auto number = [&](const std::string& tag) -> double {
    const auto at = totals.find(tag);
    if (at == std::string::npos) return 0;
    const auto size_at = totals.find("size=\"", at);
    return std::atof(totals.c_str() + size_at + 6) / (1024.0 * 1024.0);
  };
  const double free = number("<total type=\"fast\"") + number("<total type=\"rest\"");
  return {number("<system type=\"current\"") - free + number("<total type=\"mmap\""), free};
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

struct Lab {
  explicit Lab(const Served& served) {
    const auto entry = chat::messenger::testing::entry(served.url, served.pin);
    auto open = [&](const std::string& name, bool tasks) {
      ChatStackOptions options;
      options.servers = {entry};
      options.tasks = tasks;
      return ChatStack::open(rt, dir.path() + "/" + name, options);
    };
    a = open("a", false);
    c = open("c", false);
    b = open("b", true);
    if (!a || !b || !c) std::exit(3);
    for (ChatStack* s : {a.get(), c.get()}) rt.block_on(s->register_everywhere());
    while (!rt.block_on(b->registered())) std::this_thread::sleep_for(50ms);
    (void)b->session().restore_contact(a->hex(), "A", false);
    (void)a->session().restore_contact(b->hex(), "B", false);
    conversations = ostrelid::conversations::Conversations::make(b->shared_session(),
                                                                 b->shared_messenger());
    b->set_arrivals(
        [conv = conversations](ostrelid::signal::SignalMessage m) -> ostrelid::runtime::Task<bool> {
          auto change = co_await conv->arrived(std::move(m));
          co_return change && *change;
        },
        nullptr);
    client = a->messenger().clients()->get(entry);
    if (!client) std::exit(4);
  }

  // sealed: one text of A's sealed to `to`.
  std::pair<std::string, std::string> sealed(ChatStack& to) {
    auto directory = rt.block_on(client->lookup(to.fingerprint().uri()));
    if (!directory) std::exit(5);
    const std::string id = chat::envelope::new_id();
    std::vector<std::string> texts{
        chat::envelope::ChatEnvelope(
            chat::envelope::Txt{id, std::nullopt, false, "a text of a usual length, " + id})
            .encode()};
    auto items = a->session().identity()->with([&](const Identity& identity) {
      return chat::send::seal_batch(identity, to.fingerprint().uri(), *directory, texts);
    });
    if (!items) std::exit(6);
    return {id, items->items.front()};
  }
  void post(const std::string& payload) {
    auto r = rt.block_on(client->send(b->fingerprint().uri(), a->fingerprint().uri(), payload, true,
                                      "chat", std::nullopt));
    if (!r.ok()) std::fprintf(stderr, "a post failed\n");
  }
  // settled: a fresh text posted now has reached B's history, so that
  // everything posted before it has been read.
  bool settled() {
    const auto [id, payload] = sealed(*b);
    post(payload);
    return qn::net::testing::wait_for(
        [&] {
          for (const auto& l : b->lines(a->fingerprint())) {
            if (l.id == id) return true;
          }
          return false;
        },
        300000);
  }

  ostrelid::runtime::Runtime rt{4};
  qn::net::testing::TempDir dir;
  std::unique_ptr<ChatStack> a, b, c;
  std::shared_ptr<ostrelid::conversations::Conversations> conversations;
  std::shared_ptr<ostrelid::rendezvous::Rendezvous> client;
};

void flood(Lab& lab, const char* kind, int items, const std::function<std::string(int)>& payload) {
  if (!lab.settled()) std::exit(7);
  const Heap heap0 = heap_mib();
  std::printf("%-8s %6s %10s %10s %10s %10s\n", kind, "items", "in use MiB", "+step", "free kept",
              "RSS MiB");
  std::printf("%-8s %6d %10.1f %10s %10.1f %10.1f\n", kind, 0, heap0.in_use, "", heap0.kept_free,
              rss_mib());
  double last = heap0.in_use;
  const auto t0 = std::chrono::steady_clock::now();
  for (int done = 0; done < items;) {
    for (int i = 0; i < kStep && done < items; ++i, ++done) lab.post(payload(done));
    if (!lab.settled()) {
      std::printf("%s: B did not catch up\n", kind);
      std::exit(8);
    }
    const Heap heap = heap_mib();
    std::printf("%-8s %6d %10.1f %+10.1f %10.1f %10.1f\n", kind, done, heap.in_use,
                heap.in_use - last, heap.kept_free, rss_mib());
    std::fflush(stdout);
    last = heap.in_use;
  }
  std::printf("%-8s %.1f s\n", kind,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const Served served = serve();
  {
    Lab lab(served);
    const std::string foreign = lab.sealed(*lab.c).second;
    const std::string repeat = lab.sealed(*lab.b).second;
    const std::string junk(foreign.size(), 'x');
    const std::string kinds = argc > 2 ? argv[2] : "garbage,foreign,repeats";
    auto wanted = [&](const char* kind) { return kinds.find(kind) != std::string::npos; };
    if (wanted("garbage")) flood(lab, "garbage", items, [&](int i) { return junk + std::to_string(i); });
    if (wanted("foreign")) flood(lab, "foreign", items, [&](int) { return foreign; });
    if (wanted("repeats")) flood(lab, "repeats", items, [&](int) { return repeat; });
  }
  close(served.keep);
  waitpid(served.pid, nullptr, 0);
  return 0;
}
