// The conversation view in the real program's window, timed in its page
// (performance.now() and animation frame stamps) on a history written
// before the start:
//   open            a click on a conversation's row in the list to the frame
//                   that draws its newest line painted, the line wholly
//                   inside the view: 10,000 lines beside 10 (and 100, a
//                   first page as full), opened in turn (the time shown is
//                   the 10,000's); beside it, as "dom", the stamp this case
//                   took before: the newest line's row in the page, seen or
//                   not, stamped by a timeout queued from the next frame
//                   (it counts work the page queued after that frame's
//                   paint);
//   scroll          frame times (the animation frames' spacing) while the
//                   list is scrolled 40 px a frame for 300 frames, with all
//                   its lines loaded by paging, 10,000 beside 100 in turn,
//                   three times: p50 and p95, and the script and layout
//                   inside each frame;
//   chat_change/loaded:N  a peer's text (a test chat stack on the loopback
//                   rendezvous server) as its "chat-change" reaches the page
//                   with N lines loaded: the handler's own time and its
//                   arrival to the new line's frame painted;
//   photos_memory   the web process's memory (/proc status) before and after
//                   500 photos (1280x960 JPEG) were scrolled through and
//                   drawn, and the program's own;
//   list_memory     the web process's and the program's memory (resident,
//                   proportional, private dirty) once the chat list of 1,000
//                   conversations is drawn and idle, and the list's rows in
//                   the page; beside it the bare page's in a window of the
//                   same size.
// Besides the four conversations above, 996 of one line each are stored,
// so that the list holds 1,000 as every case runs.
// Run it as root inside a network namespace of its own (unshare --net, lo
// up).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "bench/page_figures.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/store.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/pair_lab.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrelid::bench::kPaintStamps;
using ostrelid::bench::quantile;
using ostrelid::bench::wait_for;
using ostrelid::chat::messenger::testing::ChatStack;

constexpr int kSlow = 60000;
constexpr int kPhotos = 500;
constexpr int kOthers = 996;  // conversations of one line besides the four
const std::string kTen(64, 'a'), kPhotoKey(64, 'd');
// 2026-03-01 10:00 UTC; lines a minute apart, so that days change.
constexpr std::int64_t kFrom = 1'772'359'200'000;

// A photo of its own for each index: a gradient under noise, as a camera's
// picture compresses (some 200 kB at quality 85).
std::vector<unsigned char> photo(int index) {
  constexpr int w = 1280, h = 960;
  std::vector<unsigned char> rgb(std::size_t{w} * h * 3);
  std::uint32_t seed = 2166136261u ^ static_cast<std::uint32_t>(index);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 27) - 16;
      unsigned char* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<unsigned char>(std::clamp((x * 255 / w + index * 37) % 256 + noise, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp((y * 255 / h + index * 11) % 256 + noise, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp((index * 53) % 256 + noise, 0, 255));
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

struct Lab {
  Lab() {
    if (!desktop.ready()) {
      error = "no X server or session bus";
      return;
    }
    server = ostrelid::chat::messenger::testing::test_server();
    ostrelid::chat::messenger::testing::ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(*server)};
    // A runtime each. On one runtime the first-opened stack's texts never
    // reached the program in two runs; with a runtime each that still
    // happened in one run of five, so chat_change counts lost texts.
    small_peer = ChatStack::open(rt, desktop.root() + "/small-peer", options);
    big_peer = ChatStack::open(big_rt, desktop.root() + "/big-peer", options);
    if (!big_peer || !small_peer) {
      error = "the peers did not open";
      return;
    }
    const std::string deployment =
        ostrelid::e2e::deployment_file(desktop.root(), server->base_url(), server->pin());
    program = std::make_unique<ostrelid::e2e::Program>(
        desktop, "thread",
        ostrelid::e2e::Env{{"LANGUAGE", "en"}, {"TZ", "UTC"}, {"OSTRELID_DEPLOYMENT", deployment}});
    if (!program->ready()) {
      error = "no bus or keyring";
      return;
    }
    if (!seed()) return;
    // A program just linked has its file pages dirty in the page cache
    // until they are written back, and they count as its private dirty
    // memory meanwhile.
    ::sync();
    if (!program->start(OSTRELID_BINARY, kSlow) || !program->page().resize(1280, 800) ||
        !program->page().wait_script("document.querySelector('main.app').classList.contains('wide')",
                                     kSlow)) {
      error = "the program did not start";
      return;
    }
    for (const auto& [key, name] : {std::pair{big_peer->hex(), "Big"}, std::pair{small_peer->hex(), "Hundred"},
                                    std::pair{kTen, "Ten"}, std::pair{kPhotoKey, "Photos"}}) {
      if (page().post("add_contact", {{"link", key}, {"name", name}})["status"] != 200) {
        error = "add_contact failed";
        return;
      }
    }
    auto own = qn::identity::Fingerprint::from_hex(program->key());
    if (!own) {
      error = "no own key";
      return;
    }
    me = *own;
    // The list takes the names; the page counts the answers of the
    // commands it asks.
    page().click("#tab-people");
    page().click("#tab-chats");
    page().script(kPaintStamps);
    page().script(
        "window.__answers = {}; window.__olderSizes = []; window.__spans = {}; const f = window.fetch;"
        "window.fetch = (u, o) => { const name = String(u).split('/').pop(); const t0 = performance.now();"
        " return f(u, o).then((r) => { window.__answers[name] = (window.__answers[name] || 0) + 1;"
        "  window.__spans[name] = performance.now() - t0;"
        "  if (name === 'chat_older') r.clone().json().then((b) =>"
        "   window.__olderSizes.push(Array.isArray(b) ? b.length : -1), () => {});"
        "  return r; }); };"
        "return 1;");
    for (const char* title : {"Big", "Hundred", "Ten", "Photos"}) {
      if (!page().wait_script(row(title) + " !== null", kSlow)) {
        error = std::string("no row for ") + title;
        return;
      }
    }
  }

  // The history before the first start: texts of varying length, every
  // other mine, a minute apart; the photos' files in the attachment folder.
  bool seed() {
    const fs::path data = fs::path(program->env().at("XDG_DATA_HOME")) / "app.ostrelid.desktop";
    fs::create_directories(data / "chat-images");
    fs::permissions(data, fs::perms::owner_all);
    auto store = ostrelid::chat::store::ChatStore::open((data / "ostrelid.db").string());
    if (!store.ok()) {
      error = "the history did not open";
      return false;
    }
    const auto texts = [&](const std::string& key, const std::string& prefix, int count) {
      for (int i = 0; i < count; ++i) {
        std::string text = "line " + std::to_string(i);
        for (int w = 0; w < (i * 7) % 23; ++w) text += " word";
        const std::int64_t at = kFrom + std::int64_t{i} * 60'000;
        auto line = ostrelid::chat::ChatLine::make(prefix + std::to_string(i), i % 2 == 0, text, at);
        line.at_us = at * 1000;
        line.status = ostrelid::chat::Status::kRead;
        if (!store->upsert(key, line).ok()) return false;
      }
      return true;
    };
    if (!texts(big_peer->hex(), "big-", 10'000) || !texts(small_peer->hex(), "hun-", 100) ||
        !texts(kTen, "ten-", 10)) {
      error = "the history could not be written";
      return false;
    }
    // Older than the four above: they stay at the list's end.
    for (int i = 0; i < kOthers; ++i) {
      char key[65];
      std::snprintf(key, sizeof key, "%064x", 0x10000 + i);
      const std::int64_t at = kFrom - std::int64_t{i + 1} * 60'000;
      auto line = ostrelid::chat::ChatLine::make("oth-" + std::to_string(i), false, "hello", at);
      line.at_us = at * 1000;
      line.status = ostrelid::chat::Status::kRead;
      if (!store->upsert(key, line).ok()) {
        error = "the other conversations could not be written";
        return false;
      }
    }
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path file = data / "chat-images" / ("p" + std::to_string(i) + ".jpg");
      const auto jpeg = photo(i);
      photo_bytes += jpeg.size();
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
      const std::int64_t at = kFrom + std::int64_t{i} * 60'000;
      auto line = ostrelid::chat::ChatLine::make("pho-" + std::to_string(i), i % 2 == 0, "📷 Photo", at);
      line.at_us = at * 1000;
      line.kind = ostrelid::chat::Kind::kImage;
      line.image_path = file.string();
      if (!store->upsert(kPhotoKey, line).ok()) {
        error = "the photos could not be written";
        return false;
      }
    }
    return true;
  }

  ostrelid::e2e::WebDriver& page() { return program->page(); }
  static std::string row(const std::string& title) {
    return "document.querySelector(\".chat-list li.row button.row-main[aria-label=" + title + "]\")";
  }
  static std::string row_css(const std::string& title) {
    return ".chat-list li.row button.row-main[aria-label=" + title + "]";
  }
  // open clicks a conversation's row and answers the page's milliseconds
  // from the click to the frame painted that shows newest wholly inside the
  // view; negative when it did not come, 0 when the conversation was open
  // already. last_dom_ms takes the earlier stamp (newest in the page).
  double open(const std::string& title, const std::string& newest) {
    // A row's click does not reopen its open conversation.
    if (page().script("return document.querySelector('section.thread[aria-label=" + title +
                      "]') !== null;") == true) {
      return 0;
    }
    const std::string slot =
        "section.thread[aria-label=" + title + "] .slot[data-row=\"" + newest + "\"]";
    page().script(
        "window.__open = {}; document.addEventListener('click', () => window.__open.click ??="
        " performance.now(), {capture: true, once: true});"
        "window.__figures.painted('" + slot + "').then((t) => window.__open.dom = t);"
        "window.__figures.shown(() => { const row = document.querySelector('" + slot + "');"
        " const view = row?.closest('.lines'); if (!row || !view) return false;"
        " const r = row.getBoundingClientRect(), v = view.getBoundingClientRect();"
        " return r.height > 0 && r.top >= v.top - 1 && r.bottom <= v.bottom + 1; })"
        ".then((t) => window.__open.painted = t); return 1;");
    if (!page().click(row_css(title))) return -1;
    if (!page().wait_script(
            "window.__open.painted !== undefined && window.__open.dom !== undefined", kSlow)) {
      return -1;
    }
    const json t = page().script("return window.__open;");
    last_command_ms = page().script("return window.__spans.chat_open;");
    last_dom_ms = t["dom"].get<double>() - t["click"].get<double>();
    return t["painted"].get<double>() - t["click"].get<double>();
  }
  // load_all pages every older line into the open view: answers how many
  // pages came, or -1.
  int load_all() {
    for (int rounds = 0; rounds < 40; ++rounds) {
      const json got = page().script(
          "const done = arguments[arguments.length - 1];"
          "const frame = () => new Promise((r) => requestAnimationFrame(r));"
          "(async () => { const c = document.querySelector('.thread .lines');"
          " for (let k = 0; k < 10; k++) {"
          "  if (window.__olderSizes.some((n) => n < 100)) break;"
          "  const n = window.__olderSizes.length; c.scrollTop = 0; const t0 = performance.now();"
          "  while (window.__olderSizes.length === n && performance.now() - t0 < 10000) await frame();"
          "  for (let i = 0; i < 3; i++) await frame(); }"
          " done(window.__olderSizes.some((n) => n < 100) ? window.__olderSizes.length : 0); })();",
          true);
      if (!got.is_number()) return -1;
      if (got.get<int>() > 0) return got.get<int>();
    }
    return -1;
  }

  ostrelid::e2e::Desktop desktop;
  std::string error;
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  ostrelid::runtime::Runtime rt{4}, big_rt{4};
  std::unique_ptr<ChatStack> big_peer, small_peer;
  std::unique_ptr<ostrelid::e2e::Program> program;
  std::optional<qn::identity::Fingerprint> me;
  int sent = 0;
  std::size_t photo_bytes = 0;
  json last_command_ms;  // the last open's chat_open, asked to answered
  double last_dom_ms = 0;  // the last open's earlier stamp
};

Lab& lab() {
  static Lab l;
  return l;
}

// Each iteration opens Ten, Hundred and Big in turn: the cases alternate,
// so that a change in the machine's load falls on all. Hundred's first page
// is as full as Big's: beside it, what the history's length adds shows.
void open_conversation(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  struct Case {
    const char* title;
    const char* newest;
    const char* name;
    json ms = json::array(), command = json::array(), dom = json::array();
  } cases[] = {{"Ten", "ten-9", "lines_10"}, {"Hundred", "hun-99", "lines_100"},
               {"Big", "big-9999", "lines_10000"}};
  for (auto _ : state) {
    for (Case& c : cases) {
      const double ms = l.open(c.title, c.newest);
      if (ms <= 0) return state.SkipWithError("no newest line painted within 60 s");
      c.ms.push_back(ms);
      c.command.push_back(l.last_command_ms);
      c.dom.push_back(l.last_dom_ms);
      if (&c == &cases[2]) state.SetIterationTime(ms / 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  for (const Case& c : cases) {
    const std::string n = c.name;
    state.counters[n + "_p50_ms"] = quantile(c.ms, 0.5);
    state.counters[n + "_mean_ms"] = ostrelid::bench::mean(c.ms);
    // Of which the chat_open command, asked to answered in the page.
    state.counters[n + "_chat_open_p50_ms"] = quantile(c.command, 0.5);
    state.counters[n + "_dom_p50_ms"] = quantile(c.dom, 0.5);
  }
  state.counters["ratio_p50"] = quantile(cases[2].ms, 0.5) / quantile(cases[0].ms, 0.5);
  state.counters["ratio_mean"] = ostrelid::bench::mean(cases[2].ms) / ostrelid::bench::mean(cases[0].ms);
  state.counters["ratio_to_100_p50"] = quantile(cases[2].ms, 0.5) / quantile(cases[1].ms, 0.5);
  state.counters["dom_ratio_p50"] = quantile(cases[2].dom, 0.5) / quantile(cases[0].dom, 0.5);
}

// Scrolls the open view 40 px a frame, turning at either end, and answers
// the frames' spacing and the script and layout inside each.
json scroll_frames(ostrelid::e2e::WebDriver& page, int frames) {
  return page.script(
      "const done = arguments[arguments.length - 1];"
      "const c = document.querySelector('.thread .lines'); c.scrollTop = c.scrollHeight;"
      "const gaps = [], work = []; let last = null, n = 0, dir = -1;"
      "const tick = (ts) => { if (last !== null) gaps.push(ts - last); last = ts;"
      " const t0 = performance.now(); let y = c.scrollTop + dir * 40;"
      " if (y <= 1) { y = 1; dir = 1; }"
      " if (y >= c.scrollHeight - c.clientHeight - 1) { y = c.scrollHeight - c.clientHeight - 1; dir = -1; }"
      " c.scrollTop = y; void c.querySelector('.slot')?.getBoundingClientRect().top;"
      " work.push(performance.now() - t0);"
      " if (++n <= " + std::to_string(frames) + ") requestAnimationFrame(tick);"
      " else done({gaps, work, height: c.scrollHeight,"
      "  drawn: c.querySelectorAll('.slot').length}); };"
      "requestAnimationFrame(() => requestAnimationFrame(tick));",
      true);
}

// Each iteration scrolls Hundred, then Big with all its lines paged in
// anew (a view holds its lines only while open): the two cases alternate,
// as the machine's load changes. The time shown is Big's mean frame.
void scroll(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  struct Case {
    json gaps = json::array(), work = json::array();
    double height = 0, drawn = 0;
  } hundred, big;
  for (auto _ : state) {
    for (Case* c : {&hundred, &big}) {
      const bool is_big = c == &big;
      if (l.open("Ten", "ten-9") < 0 ||
          l.open(is_big ? "Big" : "Hundred", is_big ? "big-9999" : "hun-99") <= 0) {
        return state.SkipWithError("did not open");
      }
      l.page().script("window.__olderSizes = []; return 1;");
      if (is_big) {
        const int pages = l.load_all();
        if (pages != 100) {
          return state.SkipWithError(("paging in answered " + std::to_string(pages) + " pages").c_str());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const json got = scroll_frames(l.page(), 300);
      if (!got.is_object()) return state.SkipWithError(("scrolling: " + got.dump()).c_str());
      for (const auto& g : got["gaps"]) c->gaps.push_back(g);
      for (const auto& w : got["work"]) c->work.push_back(w);
      c->height = got["height"].get<double>();
      c->drawn = got["drawn"].get<double>();
      if (is_big) state.SetIterationTime(ostrelid::bench::mean(got["gaps"]) / 1000.0);
    }
  }
  for (const auto& [name, c] : {std::pair{"100_", &hundred}, std::pair{"10000_", &big}}) {
    const std::string n = name;
    state.counters[n + "frame_mean_ms"] = ostrelid::bench::mean(c->gaps);
    state.counters[n + "frame_p50_ms"] = quantile(c->gaps, 0.5);
    state.counters[n + "frame_p95_ms"] = quantile(c->gaps, 0.95);
    state.counters[n + "frame_max_ms"] = quantile(c->gaps, 1.0);
    state.counters[n + "in_frame_p50_ms"] = quantile(c->work, 0.5);
    state.counters[n + "in_frame_p95_ms"] = quantile(c->work, 0.95);
    state.counters[n + "list_height_px"] = c->height;
    state.counters[n + "rows_drawn"] = c->drawn;
  }
  state.counters["ratio_p50"] = quantile(big.gaps, 0.5) / quantile(hundred.gaps, 0.5);
  state.counters["ratio_p95"] = quantile(big.gaps, 0.95) / quantile(hundred.gaps, 0.95);
}

void chat_change(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  const bool big = state.range(0) == 10'000;
  ChatStack& peer = big ? *l.big_peer : *l.small_peer;
  const json count = l.page().script(
      "return document.querySelector('section.thread[aria-label=" + std::string(big ? "Big" : "Hundred") +
      "]') ? 1 : 0;");
  // Opened here when run alone; after scroll/loaded:N it holds all N lines.
  if (count != 1 && l.open(big ? "Big" : "Hundred", big ? "big-9999" : "hun-99") < 0) {
    return state.SkipWithError("the view did not open");
  }
  // The handler's time and, once its line is known, its painted frame.
  l.page().script(
      "window.__change = null; window.__heard ??= {}; if (!window.__timing) { window.__timing = true;"
      " const deliver = window.__ostrelid.event;"
      " window.__ostrelid.event = (n, p) => { if (n !== 'chat-change') return deliver(n, p);"
      "  const t0 = performance.now(); deliver(n, p); const t1 = performance.now();"
      "  const c = typeof p === 'string' ? JSON.parse(p) : p;"
      "  for (const x of c.changed || []) window.__heard[x.text] ??= t0;"
      "  const line = (c.changed || []).find((x) => x.text === window.__want);"
      "  if (!line || window.__change) return;"
      "  const got = window.__change = {t0, t1, id: line.id};"
      "  window.__figures.painted('.thread .slot[data-row=\"' + CSS.escape(line.id) + '\"]')"
      "   .then((t) => got.painted = t); }; }"
      "return 1;");
  json handler = json::array(), painted = json::array();
  int lost = 0;
  // A lost text's page time at its hand-over: whether its change came
  // later tells a slow arrival from one that never drew.
  std::vector<std::pair<std::string, double>> missed;
  const auto report_missed = [&] {
    if (missed.empty()) return;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (const auto& [text, handed] : missed) {
      const json at = l.page().script("return window.__heard[" + json(text).dump() + "] ?? null;");
      if (at.is_number()) {
        std::printf("  chat_change: \"%s\" drew its chat-change %.0f ms after it was handed over\n",
                    text.c_str(), at.get<double>() - handed);
      } else {
        std::printf("  chat_change: \"%s\" never drew a chat-change\n", text.c_str());
      }
    }
  };
  for (auto _ : state) {
    l.page().script(
        "const c = document.querySelector('.thread .lines'); c.scrollTop = c.scrollHeight;"
        "window.__change = null; return 1;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A text the peer could not hand over (its reason) or that did not
    // come within 20 s is counted as lost and another one sent, twice at
    // most.
    std::string text;
    bool came = false;
    for (int attempt = 0; attempt < 3 && !came; ++attempt) {
      text = "ping " + std::to_string(++l.sent);
      l.page().script("window.__change = null; window.__want = " + json(text).dump() + "; return 1;");
      auto& rt = big ? l.big_rt : l.rt;
      const double handed = l.page().script("return performance.now();").get<double>();
      auto sent = rt.block_on(peer.messenger().send_text_as(*l.me, text, false));
      if (!sent.ok()) return state.SkipWithError("the peer's send failed");
      if (sent.value().reason) {
        ++lost;
        std::printf("  chat_change: the peer's text was not handed over: %s\n",
                    std::string(ostrelid::chat::send::text(*sent.value().reason)).c_str());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        continue;
      }
      came = l.page().wait_script("window.__change && window.__change.painted !== undefined", 20000);
      if (!came) {
        ++lost;
        // Whether the page had the change (and waits for its frame) or never
        // heard of it.
        const json seen = l.page().script("return window.__change;");
        bool stored = false;
        const json lines = l.page().post("chat_open", {{"key", peer.hex()}});
        for (const auto& line : lines["body"].is_array() ? lines["body"] : json::array()) {
          stored = stored || line.value("text", "") == text;
        }
        std::printf("  chat_change: a handed-over text drew no chat-change within 20 s (page: %s;"
                    " %s)\n",
                    seen.dump().c_str(), stored ? "stored" : "not stored");
        missed.emplace_back(text, handed);
      }
    }
    if (!came) {
      report_missed();
      const json seen = l.page().script(
          "const c = document.querySelector('.thread .lines'); return {change: window.__change,"
          " top: c.scrollTop, height: c.scrollHeight, view: c.clientHeight,"
          " last: [...c.querySelectorAll('.slot')].slice(-2).map((r) => r.dataset.row),"
          " events: (window.__seen || []).filter((e) => e[0] === 'chat-change').slice(-2)};");
      const json stored = l.page().post("chat_open", {{"key", peer.hex()}});
      std::string found = "not stored";
      if (stored["body"].is_array()) {
        for (const auto& line : stored["body"]) {
          if (line.value("text", "") == text) found = "stored: " + line.dump();
        }
      }
      const std::string log = found + "\n" + l.program->log();
      return state.SkipWithError(("no chat-change drawn within 60 s: " + seen.dump() + "\n" +
                                  log.substr(log.size() > 3000 ? log.size() - 3000 : 0))
                                     .c_str());
    }
    const json t = l.page().script("return window.__change;");
    handler.push_back(t["t1"].get<double>() - t["t0"].get<double>());
    painted.push_back(t["painted"].get<double>() - t["t0"].get<double>());
    state.SetIterationTime((t["painted"].get<double>() - t["t0"].get<double>()) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  report_missed();
  state.counters["lost_texts"] = lost;
  state.counters["handler_mean_ms"] = ostrelid::bench::mean(handler);
  state.counters["handler_p50_ms"] = quantile(handler, 0.5);
  state.counters["handler_max_ms"] = quantile(handler, 1.0);
  state.counters["to_painted_p50_ms"] = quantile(painted, 0.5);
}

void photos_memory(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  const std::string home = l.program->home();
  const auto web = ostrelid::bench::program_processes("WebKitWebProces", home);
  const auto ui = ostrelid::bench::program_processes("ostrelid", home);
  if (web.size() != 1 || ui.size() != 1) {
    return state.SkipWithError(("web processes " + std::to_string(web.size()) + ", programs " +
                                std::to_string(ui.size()))
                                   .c_str());
  }
  const auto kb = [&](pid_t p, const char* f) { return ostrelid::bench::status_kb(p, f) / 1024.0; };
  state.counters["photo_kB_mean"] = double(l.photo_bytes) / kPhotos / 1000.0;
  const json has_memory = l.page().script("return typeof performance.memory;");
  state.counters["performance_memory_defined"] = has_memory == "undefined" ? 0 : 1;
  if (l.open("Ten", "ten-9") < 0) return state.SkipWithError("Ten did not open");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["web_rss_before_MiB"] = kb(web[0], "VmRSS");
  state.counters["web_anon_before_MiB"] = kb(web[0], "RssAnon");
  state.counters["ui_rss_before_MiB"] = kb(ui[0], "VmRSS");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Every picture drawn, counted by its load (a picture that comes near
    // again loads again).
    l.page().script(
        "window.__pictureLoads = 0; document.addEventListener('load', (e) => {"
        " if (e.target instanceof HTMLImageElement) window.__pictureLoads++; }, true); return 1;");
    if (l.open("Photos", "pho-499") < 0) return state.SkipWithError("Photos did not open");
    // Half a view up at a time, each step held until its photos are drawn
    // (a photo in the view still being fetched is not drawn yet).
    int fetched = 0;
    for (int round = 0; round < 200 && fetched < kPhotos; ++round) {
      const json got = l.page().script(
          "const done = arguments[arguments.length - 1];"
          "const frame = () => new Promise((r) => requestAnimationFrame(r));"
          "(async () => { const c = document.querySelector('.thread .lines');"
          " for (let k = 0; k < 8; k++) {"
          "  c.scrollTop = Math.max(0, c.scrollTop - c.clientHeight / 2);"
          "  const t0 = performance.now();"
          "  const v = c.getBoundingClientRect();"
          "  do { await frame();"
          "   const n = c.querySelectorAll('.photo img[src]').length;"
          "   window.__srcMax = Math.max(window.__srcMax || 0, n);"
          "   window.__rowsMax = Math.max(window.__rowsMax || 0, c.querySelectorAll('.photo').length);"
          "  } while (performance.now() - t0 < 3000 &&"
          "   ([...c.querySelectorAll('.photo')].some((p) => { const i = p.querySelector('img');"
          "     return !i || !i.complete; }) ||"
          "    [...c.querySelectorAll('.placeholder.awaited')].some((p) => {"
          "     const r = p.getBoundingClientRect(); return r.bottom > v.top && r.top < v.bottom; }))); }"
          " done(window.__answers.chat_media || 0); })();",
          true);
      if (!got.is_number()) return state.SkipWithError(("scrolling: " + got.dump()).c_str());
      fetched = got.get<int>();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["photos_fetched"] = fetched;
    // The most pictures that had a source at once, and photo rows drawn.
    const json most = l.page().script(
        "return [window.__srcMax || 0, window.__rowsMax || 0, window.__pictureLoads];");
    state.counters["photos_with_source_max"] = most[0].get<double>();
    state.counters["photo_rows_max"] = most[1].get<double>();
    state.counters["picture_loads"] = most[2].get<double>();
    if (fetched < kPhotos) return state.SkipWithError("not every photo was fetched");
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["web_rss_after_MiB"] = kb(web[0], "VmRSS");
  state.counters["web_anon_after_MiB"] = kb(web[0], "RssAnon");
  state.counters["web_peak_MiB"] = kb(web[0], "VmHWM");
  state.counters["ui_rss_after_MiB"] = kb(ui[0], "VmRSS");
  // And once the view has gone.
  if (l.open("Ten", "ten-9") >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["web_rss_left_MiB"] = kb(web[0], "VmRSS");
  }
}

void list_memory(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  const std::string home = l.program->home();
  const auto web = ostrelid::bench::program_processes("WebKitWebProces", home);
  const auto ui = ostrelid::bench::program_processes("ostrelid", home);
  if (web.size() != 1 || ui.size() != 1) return state.SkipWithError("no web process or program");
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto kb = [&](pid_t p, const char* f) { return ostrelid::bench::status_kb(p, f) / 1024.0; };
  state.counters["web_rss_MiB"] = kb(web[0], "VmRSS");
  state.counters["web_pss_MiB"] = ostrelid::bench::pss_kb(web[0]) / 1024.0;
  state.counters["ui_rss_MiB"] = kb(ui[0], "VmRSS");
  state.counters["ui_pss_MiB"] = ostrelid::bench::pss_kb(ui[0]) / 1024.0;
  state.counters["web_private_dirty_MiB"] = ostrelid::bench::private_dirty_kb(web[0]) / 1024.0;
  state.counters["ui_private_dirty_MiB"] = ostrelid::bench::private_dirty_kb(ui[0]) / 1024.0;
  // The program with its web and network processes, as the start-up
  // benchmark's memory/floor counts the bare page's.
  state.counters["with_web_processes_pss_MiB"] = ostrelid::bench::tree_pss_kb(ui[0]) / 1024.0;
  state.counters["with_web_processes_MiB"] = ostrelid::bench::tree_rss_kb(ui[0]) / 1024.0;
  state.counters["with_web_processes_private_dirty_MiB"] = ostrelid::bench::tree_private_dirty_kb(ui[0]) / 1024.0;
  state.counters["rows_drawn"] =
      l.page().script("return document.querySelectorAll('.chat-list li.row').length;").get<double>();
  // Beside it, the bare page in a window of the same size, as long idle
  // after its web process came up (the start-up benchmark's floor is
  // smaller, 960 x 680).
  const auto env = l.desktop.home("floor", {{"LANGUAGE", "en"}});
  ostrelid::e2e::Child floor({WEBKIT_FLOOR, "1280", "800"}, env, l.desktop.root() + "/floor.log");
  const auto floor_web = [&] {
    std::vector<pid_t> todo{floor.pid()}, found;
    while (!todo.empty()) {
      const pid_t p = todo.back();
      todo.pop_back();
      if (ostrelid::bench::comm_of(p) == "WebKitWebProces") found.push_back(p);
      for (pid_t c : ostrelid::e2e::children_of(p)) todo.push_back(c);
    }
    return found;
  };
  if (!wait_for([&] { return !floor_web().empty(); }, kSlow)) return state.SkipWithError("no floor page");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  state.counters["floor_with_web_processes_MiB"] = ostrelid::bench::tree_rss_kb(floor.pid()) / 1024.0;
  state.counters["floor_with_web_processes_pss_MiB"] = ostrelid::bench::tree_pss_kb(floor.pid()) / 1024.0;
  state.counters["floor_with_web_processes_private_dirty_MiB"] =
      ostrelid::bench::tree_private_dirty_kb(floor.pid()) / 1024.0;
  // Proportional sizes share each common page among the processes that
  // map it: ours again while the floor runs, as the floor's was taken.
  state.counters["with_web_processes_pss_beside_floor_MiB"] = ostrelid::bench::tree_pss_kb(ui[0]) / 1024.0;
  for (const char* figure : {"with_web_processes_MiB", "with_web_processes_pss_MiB",
                             "with_web_processes_private_dirty_MiB"}) {
    const double base = state.counters[std::string("floor_") + figure];
    if (base > 0) state.counters[std::string("ratio_") + figure] = state.counters[figure] / base;
  }
  if (const double base = state.counters["floor_with_web_processes_pss_MiB"]; base > 0) {
    state.counters["ratio_with_web_processes_pss_beside_floor_MiB"] =
        state.counters["with_web_processes_pss_beside_floor_MiB"] / base;
  }
}

const int registered = [] {
  // First, with nothing opened yet.
  benchmark::RegisterBenchmark("list_memory/heads:1000", list_memory)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("open/lines:10000_beside_10_and_100", open_conversation)
      ->UseManualTime()
      ->Iterations(40)
      ->Unit(benchmark::kMillisecond);
  // Before the long history is paged in, so that its lines are not counted.
  benchmark::RegisterBenchmark("photos_memory", photos_memory)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("scroll/loaded:10000_beside_100", scroll)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  // The first while scroll's last view, Big with every line, is open.
  for (const int lines : {10'000, 100}) {
    benchmark::RegisterBenchmark("chat_change", chat_change)
        ->Arg(lines)
        ->ArgName("loaded")
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
