// Restore of arbitrary backup texts, with pictures for the image ids they
// name, into an empty history in memory and a picture folder of its own:
// no crash, no file anywhere but that folder, and the counts it answers
// are the rows it wrote.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/backup/text.h"
#include "core/conversations/conversations.h"
#include "core/fleet/endpoints.h"
#include "core/roads/clients.h"
#include "core/session/testing/memory_keystore.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrelid;

struct Fixed {
  fs::path root;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<fleet::Endpoints> endpoints;
  std::shared_ptr<roads::Clients> clients;
};

Fixed& fixed() {
  static Fixed* f = [] {
    auto* out = new Fixed;
    char tmpl[] = "/tmp/restore-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    out->root = tmpl;
    const std::string profile = (out->root / "profile").string();
    fs::create_directories(profile);
    out->rt = std::make_unique<runtime::Runtime>(1);
    auto keystore = std::make_shared<session::testing::MemoryKeystore>();
    auto session = session::Session::open(
        profile, session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
    if (!session) std::abort();
    out->session = *session;
    fleet::Endpoint server;
    server.url = "https://127.0.0.1:9";
    auto endpoints =
        fleet::Endpoints::open_with_floor(profile, fleet::SystemClock::make(), {server});
    if (!endpoints.ok()) std::abort();
    out->endpoints = std::move(endpoints).value();
    out->clients = roads::Clients::make(*out->rt, std::nullopt);
    return out;
  }();
  return *f;
}

// Files and links under dir other than those in pictures (the profile's
// own folder aside).
bool only_pictures(const fs::path& dir, const fs::path& pictures, const fs::path& profile) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) return false;
    const fs::path p = it->path();
    if (p == profile) {
      it.disable_recursion_pending();
      continue;
    }
    if (p == pictures) continue;
    if (p.parent_path() != pictures || !it->is_regular_file() || it->is_symlink()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixed& f = fixed();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The text, then after a NUL the bytes every picture gets.
  const std::size_t cut = input.find('\0');
  auto decoded = backup::decode(input.substr(0, cut));
  if (!decoded) return 0;
  const std::string_view bytes = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  conversations::PictureMap pictures;
  for (const auto& m : decoded->messages) {
    if (m.image_id) pictures[*m.image_id] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  const fs::path dir = f.root / "pictures";
  std::error_code ec;
  fs::remove_all(dir, ec);
  auto history = chat::history::History::open(":memory:");
  if (!history) std::abort();
  auto messenger = chat::messenger::Messenger::make(*f.rt, f.session->identity(), f.endpoints,
                                                    f.clients, std::move(*history));
  auto facade = conversations::Conversations::make(f.session, messenger);
  auto restored = facade->restore(*decoded, pictures, dir.string());
  if (!only_pictures(f.root, dir, f.root / "profile")) std::abort();
  if (!restored) return 0;

  {
    auto h = messenger->history();
    auto lines = h->store().load_all();
    auto calls = h->store().load_calls();
    if (!lines || !calls) std::abort();
    if (lines->size() != restored->messages) std::abort();
    // The call log keeps its newest 500.
    if (calls->size() != std::min<std::size_t>(restored->calls, 500)) std::abort();
  }
  // A second restore of the same adds nothing.
  if (restored->calls <= 500) {
    auto again = facade->restore(*decoded, pictures, dir.string());
    if (again && (again->messages != 0 || again->calls != 0)) std::abort();
  }
  return 0;
}
