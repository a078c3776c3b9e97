/*
 * Stores each mailbox item as one JSON file whose name serves as its ticket. keep writes the file,
 * done deletes it, load reads one back and pending scans the whole folder. Both readers go through
 * read_kept, which checks the fields and ages the item, and both delete what it rejects. The
 * folder is the only index, so a ticket outlives the process that made it.
 */
#include "core/inbox/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "core/files/read.h"

namespace ostrelid::inbox {
namespace {

constexpr std::string_view kSuffix = ".item";

// name_of: the same item read again (same server, same id) lands on the
// same file; an item without an id gets one of its own.
std::string name_of(const rendezvous::Envelope& item, std::uint64_t sequence,
                    std::int64_t now_ms) {
  // Names already on disk depend on these numbers and the mixing order; after a change, a repeated
  // item would land on a second file.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  if (item.id.empty()) {
    // The sequence starts at zero in each Journal, so the time and process id help keep names from
    // separate runs apart.
    mix(std::to_string(now_ms) + "/" + std::to_string(sequence) + "/" +
        std::to_string(::getpid()));
  } else {
    mix(item.server);
    // The separator keeps the boundary in the hash: server "ab" with id "c" mixes differently from
    // "a" with "bc".
    mix(std::string_view("\n", 1));
    mix(item.id);
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return std::string(name) + std::string(kSuffix);
}

}  // namespace

std::shared_ptr<Journal> Journal::open(std::string dir) {
  if (files::make_private_directories(dir)) return nullptr;
  return std::shared_ptr<Journal>(new Journal(std::move(dir)));
}

std::string Journal::keep(const rendezvous::Envelope& item, std::int64_t now_ms) {
  const std::uint64_t sequence = sequence_.fetch_add(1);
  const std::string name = name_of(item, sequence, now_ms);
  const nlohmann::json doc{{"server", item.server}, {"id", item.id},
                           {"from", item.from},     {"payload", item.payload},
                           {"age_ms", item.age_ms}, {"kept_ms", now_ms},
                           {"sequence", sequence}};
  if (files::write_atomically(dir_ + "/" + name, doc.dump())) return {};
  return name;
}

void Journal::done(const std::string& ticket) {
  // An empty ticket would make the path the folder itself, which remove deletes when it is empty.
  if (ticket.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(dir_ + "/" + ticket, ignored);
}

namespace {

struct Found {
  std::int64_t kept = 0;
  std::uint64_t sequence = 0;
  std::string ticket;
  rendezvous::Envelope item;
};

std::optional<Found> read_kept(const std::string& path, std::string ticket, std::int64_t now_ms) {
  const auto bytes = files::read_whole(path);
  auto doc = nlohmann::json::parse(bytes.bytes.value_or(""), nullptr, false);
  // The object check comes first because a cut-short file parses to a discarded value, and
  // indexing that throws. On an object, a missing key indexed here becomes null and fails its
  // number check.
  const bool usable = doc.is_object() && doc.value("payload", "") != "" &&
                      doc["kept_ms"].is_number_integer() && doc["age_ms"].is_number_integer() &&
                      doc["sequence"].is_number_unsigned();
  if (!usable) return std::nullopt;
  Found f;
  f.kept = doc["kept_ms"].get<std::int64_t>();
  f.sequence = doc["sequence"].get<std::uint64_t>();
  f.ticket = std::move(ticket);
  f.item.server = doc.value("server", "");
  f.item.id = doc.value("id", "");
  f.item.from = doc.value("from", "");
  f.item.payload = doc.value("payload", "");
  // Kept with age 2000 at 1000 and read at 11000, an item comes back aged 12000. A clock set back
  // adds zero.
  f.item.age_ms = doc["age_ms"].get<std::int64_t>() + std::max<std::int64_t>(now_ms - f.kept, 0);
  return f;
}

}  // namespace

std::vector<std::pair<std::string, rendezvous::Envelope>> Journal::pending(std::int64_t now_ms) {
  std::vector<Found> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;  // a temporary file of a write cut short
    auto f = read_kept(entry.path().string(), name, now_ms);
    if (!f) {
      done(name);
      continue;
    }
    found.push_back(std::move(*f));
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Directory order is unspecified, so items kept in the same millisecond need the sequence to
    // stay in order.
    return a.kept != b.kept ? a.kept < b.kept : a.sequence < b.sequence;
  });
  std::vector<std::pair<std::string, rendezvous::Envelope>> out;
  out.reserve(found.size());
  for (auto& f : found) out.emplace_back(std::move(f.ticket), std::move(f.item));
  return out;
}

std::optional<rendezvous::Envelope> Journal::load(const std::string& ticket, std::int64_t now_ms) {
  if (ticket.empty()) return std::nullopt;
  const std::string path = dir_ + "/" + ticket;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  auto f = read_kept(path, ticket, now_ms);
  if (!f) {
    done(ticket);
    return std::nullopt;
  }
  return std::move(f->item);
}

std::size_t Journal::size() {
  std::size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    // Goes by name alone, so a damaged file counts until pending or load removes it.
    n += entry.path().filename().string().ends_with(kSuffix);
  }
  return n;
}

}  // namespace ostrelid::inbox
