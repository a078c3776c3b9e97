// The people commands through the command router (a task on the runtime,
// the session awaited, the answer as JSON text) beside the core's own
// contacts() and me() with their JSON in this process; and reading a QR
// code from a 4000 x 3000 photo through the router (a raw body copied to the
// blocking pool) beside qr::read_qr on the same bytes.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio_main.h"
#include "core/qr/qr.h"
#include "core/qr/testing/pictures.h"
#include "core/session/session.h"
#include "core/session/testing/memory_keystore.h"
#include "desktop/commands/router.h"
#include "desktop/core/people.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrelid;

constexpr int kContacts = 1000;
constexpr std::string_view kLink = "qn://8ZK3M0QW1TB7ZE3VJ5PR9A2XG6CY4D8NH1KS5MF0T7RV3BQ2E9WC";

std::string key_of(int n) {
  char key[65];
  for (int i = 0; i < 64; ++i) key[i] = "0123456789abcdef"[((n >> (4 * (i % 4))) & 15) ^ (i & 15)];
  key[64] = 0;
  return key;
}

const std::string& profile() {
  static const std::string dir = [] {
    std::string pattern = (fs::temp_directory_path() / "ostrelid-bench-XXXXXX").string();
    return std::string(mkdtemp(pattern.data())) + "/profile";
  }();
  return dir;
}

const std::shared_ptr<session::testing::MemoryKeystore>& keystore() {
  static const auto k = std::make_shared<session::testing::MemoryKeystore>();
  return k;
}

// A profile with kContacts contacts, made once.
std::shared_ptr<session::Session> book() {
  static const auto session = [] {
    auto opened = session::Session::open(
        profile(), session::KeystoreSealer("app.ostrelid.bench", "identity-vault", keystore()));
    if (!opened) std::abort();
    for (int i = 0; i < kContacts; ++i) {
      if (!(*opened)->add_contact(key_of(i), "Contact " + std::to_string(i))) std::abort();
    }
    if ((*opened)->contacts().size() != kContacts) std::abort();
    return *opened;
  }();
  return session;
}

const std::vector<std::uint8_t>& photo() {
  static const auto jpeg = [] {
    auto rgb = qr::testing::canvas(4000, 3000);
    qr::testing::draw(rgb, kLink, 1500, 700, 30);
    return qr::testing::jpeg(rgb);
  }();
  return jpeg;
}

// The router's side: People over the same profile (the session opened once,
// as in the program), commands dispatched and their answers awaited.
class BenchApp final : public commands::AppHandle {
 public:
  BenchApp() {
    book();  // made before: making it takes longer than the session's wait
    registry.manage(std::make_shared<people::People>(
        profile(), rt, [](runtime::Runtime&, std::string) -> runtime::Task<people::Opened> {
          co_return book();
        }));
  }
  std::optional<std::string> data_dir(std::string&) override { return profile(); }
  commands::States& states() override { return registry; }
  std::shared_ptr<commands::Channel> channel(std::uint64_t) override { return nullptr; }
  void exit(int) override {}

  // call dispatches and waits for the answer's text.
  std::string call(const commands::Call& c) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> got;
    commands::dispatch_command(*this, c, [&](commands::Answer a) {
      std::lock_guard lock(m);
      got = std::move(a.json);
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return got.has_value(); });
    return *got;
  }

  runtime::Runtime rt{4};
  commands::States registry;
};

BenchApp& app() {
  static BenchApp a;
  return a;
}

void ours_contacts(benchmark::State& state) {
  const commands::Call call{"contacts", nlohmann::json::object()};
  if (app().call(call).size() < kContacts * 100) state.SkipWithError("no book");
  for (auto _ : state) benchmark::DoNotOptimize(app().call(call));
}
BENCHMARK(ours_contacts)->Name("ours/contacts_1000")->Unit(benchmark::kMicrosecond);

void ours_me(benchmark::State& state) {
  const commands::Call call{"me", nlohmann::json::object()};
  for (auto _ : state) benchmark::DoNotOptimize(app().call(call));
}
BENCHMARK(ours_me)->Name("ours/me")->Unit(benchmark::kMicrosecond);

void ours_read_qr(benchmark::State& state) {
  const commands::Call call{"read_qr_image", commands::RawBody{photo(), {}}};
  for (auto _ : state) {
    if (app().call(call) != nlohmann::json(std::string(kLink)).dump()) state.SkipWithError("not read");
  }
}
BENCHMARK(ours_read_qr)->Name("ours/read_qr_4000x3000")->Unit(benchmark::kMillisecond);

void core_contacts(benchmark::State& state) {
  auto session = book();
  for (auto _ : state) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& view : session->contacts()) list.push_back(view);
    benchmark::DoNotOptimize(list.dump());
  }
}
BENCHMARK(core_contacts)->Name("core/contacts_1000")->Unit(benchmark::kMicrosecond);

void core_me(benchmark::State& state) {
  auto session = book();
  for (auto _ : state) {
    nlohmann::ordered_json card = session->me();
    benchmark::DoNotOptimize(card.dump());
  }
}
BENCHMARK(core_me)->Name("core/me")->Unit(benchmark::kMicrosecond);

void qr_read(benchmark::State& state) {
  for (auto _ : state) {
    auto text = qr::read_qr(photo());
    if (!text || *text != kLink) state.SkipWithError("the code was not read");
  }
}
BENCHMARK(qr_read)->Name("qr/read_qr_4000x3000")->Unit(benchmark::kMillisecond);

}  // namespace

OSTRELID_BENCH_MAIN()
