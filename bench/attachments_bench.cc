// A 25,600,000-byte file through the real program's command bridge, timed
// in its page, each beside the same job in this process (names ours/<case>
// and <peer>/<case>, so the ratio is printed):
//   send_25.6MB:  the page's chat_send_file of a body it holds, to a contact
//                 (until the answer's line), beside Conversations::send_file
//                 on a test chat stack;
//   media_25.6MB: the page's chat_media of that line (until all its bytes
//                 are in the page), beside a plain read of the stored file;
//   chooser_25.6MB: the file given to the conversation's file chooser (its
//                 change event) until its line is shown (the frame after it
//                 is in the list), beside a bare fetch POST of the same
//                 bytes to chat_send_file.
// The program runs under its own Xvfb, session bus and keyring, on the
// loopback rendezvous test server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/ratio_main.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/transfer_in_service.h"
#include "core/conversations/conversations.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/window_reads.h"
#include "engine/net/testing/server_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrelid::chat::messenger::testing::ChatStack;
using ostrelid::conversations::Conversations;

constexpr std::size_t kBytes = 25'600'000;
const std::string kPeer(64, 'e');

struct Lab {
  Lab() {
    server = ostrelid::chat::messenger::testing::test_server();
    const std::string deployment =
        ostrelid::e2e::deployment_file(desktop.root(), server->base_url(), server->pin());
    program = std::make_unique<ostrelid::e2e::Program>(
        desktop, "a", ostrelid::e2e::Env{{"LANGUAGE", "en"}, {"OSTRELID_DEPLOYMENT", deployment}});
    ok = desktop.ready() && program->ready() && program->start(OSTRELID_BINARY, 60000) &&
         program->page().post("add_contact", {{"link", kPeer}, {"name", "Peer"}})["status"] == 200;
    // The body the page sends, built once in the page.
    program->page().script("window.__body = new Uint8Array(" + std::to_string(kBytes) +
                           "); for (let i = 0; i < window.__body.length; i++)"
                           " window.__body[i] = (i * 131 + (i >>> 9)) & 255; return 1;");

    ostrelid::chat::messenger::testing::ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(*server)};
    options.tasks = false;
    stack = ChatStack::open(rt, dir.path() + "/own", options);
    (void)stack->session().restore_contact(kPeer, "Peer", false);
    c = Conversations::make(stack->shared_session(), stack->shared_messenger());
    // As the program's core stack wires transfers: the registry, then the
    // carrier behind the facade.
    stack->messenger().set_transfers(ostrelid::chat::transfer_in::Service::open(dir.path() + "/own"));
    carrier = c->install_carrier();
    body.resize(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  }

  // timed: runs a fetch in the page and answers {ms, status, id}.
  json timed(const std::string& name, const std::string& init, const std::string& after) {
    return program->page().script(
        "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
        "fetch('ostrelid-ipc://localhost/" + name + "', " + init + ").then(async r => {"
        " const b = new Uint8Array(await r.arrayBuffer()); const ms = performance.now() - t0;"
        + after + " }, e => done({error: String(e)}));",
        true);
  }

  ostrelid::e2e::Desktop desktop;
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  std::unique_ptr<ostrelid::e2e::Program> program;
  bool ok = false;
  qn::net::testing::TempDir dir;
  ostrelid::runtime::Runtime rt{4};
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<Conversations> c;
  std::shared_ptr<ostrelid::chat::messenger::Carrier> carrier;
  std::vector<std::uint8_t> body;
  std::string last_id;  // the line the page sent last
};

// Ended at exit, so that its runtime's threads stop before the rest goes.
Lab& lab() {
  static Lab l;
  return l;
}

void fetch_send(benchmark::State& state) {
  if (!lab().ok) return state.SkipWithError("the program did not start");
  const json headers = {{"x-ostrelid-payload", "bytes"}, {"x-key", kPeer}, {"x-name", "big.bin"}};
  for (auto _ : state) {
    const json got = lab().timed(
        "chat_send_file", "{method: 'POST', body: window.__body, headers: " + headers.dump() + "}",
        "const line = JSON.parse(new TextDecoder().decode(b));"
        " done({ms, status: r.status, id: line.id});");
    if (got.value("status", 0) != 200) return state.SkipWithError(got.dump().c_str());
    lab().last_id = got["id"];
    state.SetIterationTime(got["ms"].get<double>() / 1000.0);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void ours_send(benchmark::State& state) { fetch_send(state); }

void own_send(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = lab().rt.block_on(lab().c->send_file(kPeer, lab().body, "big.bin"));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!sent) return state.SkipWithError(("send_file: " + sent.error().text()).c_str());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void ours_media(benchmark::State& state) {
  if (lab().last_id.empty()) return state.SkipWithError("nothing sent");
  const json args = {{"key", kPeer}, {"id", lab().last_id}};
  for (auto _ : state) {
    const json got = lab().timed(
        "chat_media",
        "{method: 'POST', body: JSON.stringify(" + args.dump() +
            "), headers: {'x-ostrelid-payload': 'json'}}",
        "done({ms, status: r.status, size: b.length});");
    if (got.value("status", 0) != 200 || got.value("size", 0) != kBytes) {
      return state.SkipWithError(got.dump().c_str());
    }
    state.SetIterationTime(got["ms"].get<double>() / 1000.0);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void plain_read(benchmark::State& state) {
  const fs::path file = lab().dir.path() + "/plain.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(lab().body.data()), static_cast<std::streamsize>(kBytes));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(kBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kBytes));
    benchmark::DoNotOptimize(bytes.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// The chooser's path as a person takes it: the conversation open, the file
// typed into its chooser; the page stamps the change event and the first
// frame after the line with that name is in the list.
void ours_chooser(benchmark::State& state) {
  Lab& l = lab();
  if (!l.ok) return state.SkipWithError("the program did not start");
  auto& page = l.program->page();
  static const bool opened = ostrelid::e2e::press(page, "#tab-people") &&
                             ostrelid::e2e::press(page, ".people li.row[aria-label=Peer] .row-main") &&
                             ostrelid::e2e::wait_shown(page, ".thread form.composer");
  if (!opened) return state.SkipWithError("the conversation did not open");
  const std::string file = l.dir.path() + "/chosen.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(l.body.data()), static_cast<std::streamsize>(kBytes));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "chosen-" + std::to_string(++n) + ".bin";
    const std::string path = l.dir.path() + "/" + name;
    fs::remove(path);
    fs::create_hard_link(file, path);
    page.script(
        "const name = " + json(name).dump() + "; const t = window.__chooser = {};"
        "const input = document.querySelector('.thread input[data-chooser=file]');"
        "document.addEventListener('change', e => { if (e.target === input) t.t0 = performance.now(); },"
        " {capture: true, once: true});"
        "const seen = () => [...document.querySelectorAll('.thread .lines button.file .name')]"
        " .some(n => n.textContent.trim() === name);"
        "const obs = new MutationObserver(() => { if (!seen()) return; obs.disconnect();"
        " requestAnimationFrame(() => { t.t1 = performance.now(); }); });"
        "obs.observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return 1;");
    state.ResumeTiming();
    if (!page.type(".thread input[data-chooser=file]", path)) return state.SkipWithError("not typed");
    if (!page.wait_script("window.__chooser.t1 !== undefined", 120000)) {
      return state.SkipWithError(("no line: " + ostrelid::e2e::shown_text(page, ".thread .alert").dump()).c_str());
    }
    const json t = page.script("return window.__chooser;");
    state.SetIterationTime((t["t1"].get<double>() - t["t0"].get<double>()) / 1000.0);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

BENCHMARK(ours_send)->Name("ours/send_25.6MB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(own_send)->Name("in-process/send_25.6MB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_media)->Name("ours/media_25.6MB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_read)->Name("plain-read/media_25.6MB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_chooser)->Name("ours/chooser_25.6MB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(fetch_send)->Name("bare-fetch/chooser_25.6MB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

OSTRELID_BENCH_MAIN()
