// The incoming-transfer service driven by fuzzed operations in a temporary
// folder: counts never pass totals, nothing is written outside the folder,
// and a transfer announced with a digest is never placed with other content.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/chat/transfer_in_service.h"
#include "core/files/read.h"
#include "engine/crypto/vetted.h"

namespace {

namespace fs = std::filesystem;
namespace ti = ostrelid::chat::transfer_in;

// Gives zeros once the input is used up, so an operation begun on the last byte still runs to its
// end.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u16() { return byte() | std::uint32_t{byte()} << 8; }
};

// Made once per process and shared by its inputs. mkdtemp() writes the final name into tmpl, which
// therefore has to be a writable array.
const fs::path& root() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/transfer-in-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// weakly_canonical() also takes paths whose end does not exist. Against /t/data, /t/data/x gives
// "x" and passes, while /t/o gives "../o" and fails; dir itself gives "." and passes.
bool inside(const fs::path& p, const fs::path& dir) {
  const auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(dir));
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = root() / "data";
  std::error_code ec;
  // Cleared before open(), so that an input does not start from the transfers of the one before.
  fs::remove_all(dir, ec);
  auto svc = ti::Service::open(dir, ti::Bounds{4, 64 * 640, 128 * 640});
  // Few names, so that operations often meet on the same transfer. "../x" and "0/4" would change
  // the folder if joined to a path as they stand.
  const std::string peers[] = {std::string(64, 'a'), "0b", "../x", ""};
  const std::string ids[] = {"01", "02", "03", "0/4", "ff"};
  std::map<std::string, std::string> digest_of;  // peer/id -> the digest last announced
  Reader in{data, size};
  std::int64_t now = 0;
  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    const std::string& peer = peers[in.byte() % 4];
    const std::string& id = ids[in.byte() % 5];
    const auto kind = in.byte() & 1 ? ti::TransferKind::kFile : ti::TransferKind::kImage;
    now += in.u16();
    // Only announce() and piece() replace this, so after the other operations the checks below the
    // switch find nothing to test.
    ti::Arrival a = ti::Ignored{};
    switch (op % 6) {
      case 0: {
        const std::uint64_t bytes = in.u16() * 3;
        std::uint8_t digest[32] = {};
        const bool with_digest = in.byte() & 1;
        const std::uint8_t key[32] = {};
        if (with_digest) {
          // One byte varies and 31 stay zero, a digest no content will have in practice, so a Done
          // while this entry stands ends in the abort below.
          digest[0] = in.byte();
          digest_of[peer + "/" + id] = std::string(reinterpret_cast<char*>(digest), 32);
        } else {
          digest_of.erase(peer + "/" + id);
        }
        a = svc->announce(peer, id, kind, bytes,
                          with_digest ? std::optional<std::span<const std::uint8_t>>(digest)
                                      : std::nullopt,
                          "n", in.byte() & 1 ? std::optional<std::span<const std::uint8_t>>(key)
                                             : std::nullopt,
                          true, now);
        break;
      }
      case 1: {
        const std::uint32_t total = in.u16() % 70;
        // total is 0 to 69 and index 0 to 71, so pieces past the end and totals of zero both
        // occur.
        const std::uint32_t index = in.u16() % 72;
        std::vector<std::uint8_t> bytes(in.u16() % 700, in.byte());
        a = svc->piece(peer, id, kind, index, total, bytes, in.byte() & 1, now);
        break;
      }
      case 2:
        if (const auto m = svc->missing(peer, id, in.byte())) {
          for (const auto& r : m->ranges) {
            // Ranges include their end: with a total of 10 the highest end allowed is 9, and with
            // 0 no range passes.
            if (r.start > r.end || r.end >= m->total) std::abort();
          }
        }
        break;
      case 3:
        svc->stop(peer, id);
        break;
      case 4:
        for (const auto& need : svc->sweep(now)) {
          for (const auto& r : need.ranges) {
            if (r.start > r.end || r.end >= need.total) std::abort();
          }
        }
        break;
      case 5: {
        std::vector<std::uint8_t> bytes(in.byte(), 1);
        if (const auto p = svc->keep_own(peer, id, kind == ti::TransferKind::kFile, "../../o",
                                         bytes)) {
          // The path does not go into a, so the check on Done below would miss it.
          if (!inside(*p, dir)) std::abort();
        }
        break;
      }
    }
    if (const auto* p = std::get_if<ti::Progress>(&a); p && p->received > p->total) std::abort();
    if (const auto* d = std::get_if<ti::Done>(&a)) {
      if (!inside(d->path, dir)) std::abort();
      const auto it = digest_of.find(peer + "/" + id);
      // Without an entry, the latest announcement for this peer and id, of either kind, had no
      // digest or there was none, and only the path is checked.
      if (it != digest_of.end()) {
        const auto placed = ostrelid::files::read_whole(d->path.string()).bytes;
        if (!placed) std::abort();
        std::uint8_t sum[32];
        qn::crypto::Sha256::hash(reinterpret_cast<const std::uint8_t*>(placed->data()),
                                 placed->size(), sum);
        if (it->second != std::string(reinterpret_cast<char*>(sum), 32)) std::abort();
      }
    }
  }
  // Nothing beside the data folder.
  for (const auto& e : fs::directory_iterator(root())) {
    // A name that climbed one level out of the data folder would leave its file here.
    if (e.path().filename() != "data") std::abort();
  }
  return 0;
}
