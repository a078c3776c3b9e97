// Texts that arrive inside a call, fuzzed, from peers of each standing (a
// contact, a stranger, a blocked one), with the conversation on screen or
// not, into the conversations facade over a history in memory: no crash,
// nothing written for the blocked peer, nothing written into any other
// peer's conversation, and no standing changed by what arrived.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/conversations/conversations.h"
#include "core/fleet/endpoints.h"
#include "core/roads/clients.h"
#include "core/session/testing/memory_keystore.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrelid;
using qn::identity::Fingerprint;

Fingerprint peer_fp(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = first;
  bytes[1] = 0x35;
  return Fingerprint(bytes);
}

struct Fixed {
  fs::path root;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<fleet::Endpoints> endpoints;
  std::shared_ptr<roads::Clients> clients;
  // A contact, a stranger and a blocked peer.
  std::array<Fingerprint, 3> peers{peer_fp(1), peer_fp(2), peer_fp(3)};
};

Fixed& fixed() {
  static Fixed* f = [] {
    auto* out = new Fixed;
    char tmpl[] = "/tmp/arrival-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    out->root = tmpl;
    std::atexit([] { fs::remove_all(fixed().root); });
    out->rt = std::make_unique<runtime::Runtime>(2);
    auto keystore = std::make_shared<session::testing::MemoryKeystore>();
    auto session = session::Session::open(
        out->root.string(),
        session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
    if (!session) std::abort();
    out->session = *session;
    // Nothing listens there: replies and receipts fail at once, on loopback.
    fleet::Endpoint server;
    server.url = "https://127.0.0.1:9";
    auto endpoints =
        fleet::Endpoints::open_with_floor(out->root.string(), fleet::SystemClock::make(), {server});
    if (!endpoints.ok()) std::abort();
    out->endpoints = std::move(endpoints).value();
    out->clients = roads::Clients::make(*out->rt, std::nullopt);
    if (!out->session->add_contact(out->peers[0].hex(), "friend").ok()) std::abort();
    if (!out->session->block(out->peers[2].hex())) std::abort();
    return out;
  }();
  return *f;
}

std::map<std::string, std::size_t> lines_by_thread(chat::messenger::Messenger& m) {
  auto h = m.history();
  auto all = h->store().load_all();
  if (!all) std::abort();
  std::map<std::string, std::size_t> out;
  for (const auto& t : *all) ++out[t.thread];
  return out;
}

}  // namespace

// Input: texts separated by NUL bytes, each after a byte that picks the
// peer (% 3) and whether its conversation is on screen (0x10) and read
// receipts are shown (0x20).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixed& f = fixed();
  auto history = chat::history::History::open(":memory:");
  if (!history) std::abort();
  auto messenger = chat::messenger::Messenger::make(*f.rt, f.session->identity(), f.endpoints,
                                                    f.clients, std::move(*history));
  auto facade = conversations::Conversations::make(f.session, messenger);
  std::array<session::Standing, 3> standing;
  for (std::size_t i = 0; i < 3; ++i) standing[i] = f.session->standing(f.peers[i].hex());

  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const auto head = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    const std::size_t cut = in.find('\0');
    const std::string text(in.substr(0, cut));
    in.remove_prefix(cut == std::string_view::npos ? in.size() : cut + 1);

    const Fingerprint& peer = f.peers[head % 3];
    const std::string hex = peer.hex();
    if (head & 0x10) {
      (void)facade->open(hex);
    } else {
      facade->close();
    }
    facade->set_read_receipts(head & 0x20);
    const auto before = lines_by_thread(*messenger);
    auto change = f.rt->block_on(facade->arrived_on_session(peer, text));
    auto after = lines_by_thread(*messenger);
    if (head % 3 == 2 && (!change || *change)) std::abort();  // blocked: refused, no change
    if (change && *change && (*change)->key != hex) std::abort();
    // Only the sender's conversation may have changed; the blocked one's never.
    after.erase(hex);
    auto others = before;
    others.erase(hex);
    if (after != others) std::abort();
    if (head % 3 == 2 && lines_by_thread(*messenger).count(hex)) std::abort();
    for (std::size_t i = 0; i < 3; ++i) {
      if (f.session->standing(f.peers[i].hex()) != standing[i]) std::abort();
    }
  }
  return 0;
}
