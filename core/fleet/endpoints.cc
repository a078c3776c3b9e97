/*
 * Keeps the process's choice of rendezvous servers. Opening checks the floor and loads the cached
 * envelope, which has to verify again before it counts; all then lays the held list over the floor
 * and puts recently failed servers last. For a refresh, refresh_due says whether to fetch, adopt
 * takes the text and fetched records its arrival, the last two saving the cache file. One mutex
 * guards the state, and clocks are read and signatures checked before it is taken.
 */
#include "core/fleet/endpoints.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/files/atomic.h"
#include "core/files/read.h"
#include "core/rendezvous/deployment.h"

namespace ostrelid::fleet {
namespace {

using nlohmann::json;

// since: now - then, 0 when then is later.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::shared_ptr<Clock> SystemClock::make() { return std::make_shared<SystemClock>(); }

std::uint64_t SystemClock::mono_ms() {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t SystemClock::wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

VirtualFleetClock::VirtualFleetClock(qn::net::Clock& mono, std::uint64_t wall_start_ms)
    : mono_(mono),
      mono_start_(mono.now_ms()),
      wall_offset_(static_cast<std::int64_t>(wall_start_ms)) {}

std::uint64_t VirtualFleetClock::wall_ms() {
  std::lock_guard lock(m_);
  // The offset can be negative after shift_wall: 1000 ms elapsed with an offset of -5000 gives
  // -4000, which is returned as 0.
  const std::int64_t wall =
      static_cast<std::int64_t>(mono_.now_ms() - mono_start_) + wall_offset_;
  return wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
}

void VirtualFleetClock::shift_wall(std::int64_t ms) {
  std::lock_guard lock(m_);
  wall_offset_ += ms;
}

std::shared_ptr<Endpoints> Endpoints::open(const std::string& data_dir,
                                           std::shared_ptr<Clock> clock,
                                           EndpointsOptions options) {
  auto made = open_with_floor(data_dir, std::move(clock), fleet::floor(), std::move(options));
  if (!made) std::abort();  // the deployment let through what it refuses
  return *made;
}

qn::Result<std::shared_ptr<Endpoints>, std::string> Endpoints::open_with_floor(
    const std::string& data_dir, std::shared_ptr<Clock> clock, std::vector<Endpoint> floor,
    EndpointsOptions options) {
  if (floor.empty()) return qn::fail(std::string("the built-in server list is empty"));
  for (const Endpoint& e : floor) {
    if (!rendezvous::https_base(e.url)) return qn::fail(std::string(rendezvous::kNotHttps));
  }
  std::string key =
      options.key.empty() ? rendezvous::deployment().fleet_key : std::move(options.key);
  // The constructor is private, so make_shared cannot reach it. load runs before the object is
  // handed out and therefore needs no lock.
  std::shared_ptr<Endpoints> e(new Endpoints(data_dir + "/fleet.json", std::move(floor),
                                             std::move(clock), std::move(key)));
  e->load();
  return e;
}

Endpoints::Endpoints(std::string path, std::vector<Endpoint> floor, std::shared_ptr<Clock> clock,
                     std::string key)
    : path_(std::move(path)), floor_(std::move(floor)), clock_(std::move(clock)), key_(key) {}

void Endpoints::load() {
  const files::FileBytes file = files::read_whole(path_);
  // With exceptions off, an absent, empty or damaged file parses to a value that is not an object;
  // the state then stays at version 0 and only the floor is served.
  const json doc = json::parse(file.bytes.value_or(""), nullptr, false);
  if (!doc.is_object()) return;
  const auto envelope = doc.find("envelope");
  if (envelope != doc.end() && envelope->is_string()) {
    if (auto manifest = verify(envelope->get_ref<const std::string&>(), key_)) {
      state_.version = manifest->version;
      state_.manifest = std::move(manifest);
      state_.envelope = envelope->get<std::string>();
    }
  }
  const auto at = doc.find("fetchedAt");
  // The time is taken even if the envelope was refused; refresh_due ignores it while version is 0.
  if (at != doc.end() && at->is_number_unsigned()) state_.fetched_at = at->get<std::uint64_t>();
}

std::vector<Endpoint> Endpoints::all() {
  const std::uint64_t now = clock_->mono_ms();
  std::lock_guard lock(m_);
  UrlSet recent;
  for (const auto& [url, at] : state_.failures) {
    // An entry stops counting once it is 60000 ms old, but stays in the map until succeeded
    // removes it or failed overwrites it.
    if (since(now, at) < kFailureMs) recent.insert(url);
  }
  const Manifest* held = state_.manifest ? &*state_.manifest : nullptr;
  return order(endpoints_over(held, floor_), recent);
}

// front is valid because the floor is not empty, and endpoints_over leaves a floor entry out only
// if a signed one has its URL.
Endpoint Endpoints::current() { return all().front(); }

Endpoint Endpoints::by_url(const std::optional<std::string>& url) {
  std::vector<Endpoint> list = all();
  if (url) {
    for (Endpoint& e : list) {
      if (e.url == *url) return std::move(e);
    }
  }
  return std::move(list.front());
}

void Endpoints::failed(std::string_view url) {
  const std::uint64_t now = clock_->mono_ms();
  std::lock_guard lock(m_);
  state_.failures.insert_or_assign(std::string(url), now);
}

void Endpoints::succeeded(std::string_view url) {
  std::lock_guard lock(m_);
  const auto it = state_.failures.find(url);
  if (it != state_.failures.end()) state_.failures.erase(it);
}

bool Endpoints::refresh_due() {
  const std::uint64_t mono = clock_->mono_ms();
  const std::uint64_t wall = clock_->wall_ms();
  std::lock_guard lock(m_);
  // A list fetched 23 hours ago (82800000 ms) is still under kListAgeMs and not due. With version
  // 0 no list is held, so the age is not asked.
  if (state_.version > 0 && since(wall, state_.fetched_at) < kListAgeMs) return false;
  // An attempt 10 minutes ago (600000 ms) is still within kRetryMs, so failing fetches are not
  // repeated on every call.
  if (state_.last_try && since(mono, *state_.last_try) < kRetryMs) return false;
  state_.last_try = mono;
  return true;
}

bool Endpoints::adopt(std::string_view envelope) {
  auto manifest = verify(envelope, key_);
  if (!manifest) return false;
  std::lock_guard lock(m_);
  // With version 5 held, 4 is refused while 5 and 6 are taken, so an older signed list cannot
  // replace a newer one.
  if (manifest->version < state_.version) return false;
  state_.version = manifest->version;
  state_.manifest = std::move(manifest);
  state_.envelope = std::string(envelope);
  save();
  return true;
}

void Endpoints::fetched() {
  const std::uint64_t wall = clock_->wall_ms();
  std::lock_guard lock(m_);
  state_.fetched_at = wall;
  save();
}

std::int64_t Endpoints::version() {
  std::lock_guard lock(m_);
  return state_.version;
}

void Endpoints::save() {
  // The replace handler used below substitutes invalid UTF-8 where the default one would throw. If
  // the write fails, the state in memory stays in use and the next save writes it whole again.
  json doc = json::object();
  doc["envelope"] = state_.envelope ? json(*state_.envelope) : json(nullptr);
  doc["fetchedAt"] = state_.fetched_at;
  // nlohmann keeps members sorted by key, which is the file's order too.
  (void)files::write_atomically(path_, doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace ostrelid::fleet
