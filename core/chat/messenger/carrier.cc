/*
 * Turns a photo or file into frames, moves them to the peer and keeps the transfer's history line
 * in step. A new send is staged, recorded and handed to spawn_carry; a peer's want joins at the
 * same point once restage has rebuilt the frames from the stored copy. The messenger's carrying
 * set admits one task per transfer id. That task picks a road, sends one leg and moves its start
 * index past what was confirmed, until the transfer completes, fails or has to wait for a direct
 * path. Line changes are written first and told to the interface only after the history handle is
 * released.
 */
#include "core/chat/messenger/carrier.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/chat/auth.h"
#include "core/chat/envelope_text.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/transfer_in_service.h"
#include "engine_binding/call.h"

namespace ostrelid::chat::resume {

std::string_view text(Shown shown) {
  switch (shown) {
    case Shown::kMoving: return "moving";
    case Shown::kConnectingDirect: return "connectingDirect";
    case Shown::kPaused: return "paused";
    case Shown::kWaitingDirect: return "waitingDirect";
    case Shown::kDirectOff: return "directOff";
    case Shown::kStopped: return "stopped";
    case Shown::kFailed: return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state lacks its case.
  return "failed";
}

}  // namespace ostrelid::chat::resume

namespace ostrelid::chat::messenger {

using runtime::Task;
using transfer_out::PumpResult;
using transfer_out::Staged;

namespace {

// Legs in a row over a call or link that may fail to move the start index before carry turns to
// the data path or the relay.
constexpr int kMaxCallLegs = 2;

MessengerError store_error(std::string text) { return {MessengerError::Store{std::move(text)}}; }

// The file as stored, at most limit + 1 bytes (more means too large).
std::optional<std::vector<std::uint8_t>> read_stored(const std::string& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<char> buf(1 << 16);
  while (out.size() <= limit && in) {
    // With a limit of 100 at most 101 bytes are asked for, so an oversized file is noticed without
    // reading all of it.
    const std::size_t want = std::min<std::uint64_t>(buf.size(), limit + 1 - out.size());
    in.read(buf.data(), static_cast<std::streamsize>(want));
    // A short last read sets the fail bit, yet its gcount bytes are valid, so they are appended
    // before the loop tests the stream again.
    out.insert(out.end(), buf.data(), buf.data() + in.gcount());
    if (in.gcount() == 0) break;
  }
  // Reaching the end sets only the eof and fail bits; bad means a real read error, and then the
  // partial data is dropped.
  if (in.bad()) return std::nullopt;
  return out;
}

// opens_hybrid: whether the peer's published PQ card lets it open hybrid
// sealed items. Reports nothing to the server list.
Task<bool> opens_hybrid(std::shared_ptr<Messenger> m, Fingerprint peer) {
  auto client = m->clients()->get(m->endpoints()->current());
  if (!client) co_return false;
  const std::string uri = peer.uri();
  auto directory = co_await client->lookup(uri);
  // The looked-up identity key must belong to this peer's uri before the card is judged against
  // it. Any failure yields false, and the transfer is then staged without a key.
  if (!directory || !auth::key_names(uri, directory->identity_key)) co_return false;
  co_return directory->pq && auth::pq_card_is_valid(uri, directory->identity_key, *directory->pq);
}

// Null when the messenger has no transfer service yet, or one of another type; the callers check
// for it.
std::shared_ptr<transfer_in::Service> registry_of(Messenger& m) {
  return std::dynamic_pointer_cast<transfer_in::Service>(m.transfers());
}

std::optional<Fingerprint> peer_of(std::string_view hex) {
  auto parsed = Fingerprint::from_hex(hex);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The next start after a leg: past what it confirmed, less the last
// confirmed frame, which is sent once more.
std::size_t moved_start(std::size_t start, std::size_t count, const PumpResult& r) {
  const std::size_t reached = start + static_cast<std::size_t>(r.confirmed);
  // Start 10 with 5 confirmed reaches 15 and resumes at 14. With 1 confirmed it reaches 11 and
  // stays at 10, so carry sees no progress. The test for 0 avoids unsigned wrap-around, max keeps
  // the start from going back and min keeps it within the frames.
  return std::min(count, std::max(start, reached == 0 ? 0 : reached - 1));
}

}  // namespace

std::string staging_name(std::string_view name) {
  return envelope::fit_file_name(name, kMaxStagedNameBytes);
}

// The carrier task's own state.
struct Carrier::Job {
  Fingerprint peer;
  std::string hex;
  std::shared_ptr<const Staged> staged;
  // What this task sends: either all the staged frames, sharing ownership with staged, or a
  // separate list of just the pieces the peer lacks.
  std::shared_ptr<const std::vector<std::string>> frames;
  std::string announcement;
  // All frames of the transfer, not only those sent now. It divides the progress, so it is never
  // below 1.
  std::uint64_t total = 1;
  // Frames left out because the peer did not ask for them; progress counts them as done.
  std::uint64_t already = 0;
  // True for a first send, false when serving a want. Only a fresh job alerts through the relay.
  bool fresh = false;
};

std::shared_ptr<Carrier> Carrier::install(const std::shared_ptr<Messenger>& messenger,
                                          qn::net::Clock& clock) {
  // The constructor is private, so std::make_shared cannot call it. Shared ownership is required
  // because the tasks use shared_from_this.
  std::shared_ptr<Carrier> carrier(new Carrier(messenger, clock));
  messenger->set_transfers_out(carrier);
  return carrier;
}

void Carrier::set_path_opener(OpenPath open) {
  std::lock_guard lock(open_m_);
  open_ = std::move(open);
}

// Returns a copy, so the opener, which may take long, is called without holding open_m_.
Carrier::OpenPath Carrier::opener() const {
  std::lock_guard lock(open_m_);
  return open_;
}

envelope::ChatEnvelope Carrier::probe_of(const envelope::ChatEnvelope& e) {
  return transfer_out::probe_of(e);
}

// Everything that can end the send early comes before spawn_carry, so a task starts only for a
// line that was recorded. Success here means recorded and under way, not delivered.
Task<Result<ChatLine>> Carrier::send_transfer(Fingerprint peer, std::optional<std::string> name,
                                              std::vector<std::uint8_t> data, bool is_file,
                                              bool forwarded) {
  auto m = messenger_.lock();
  if (!m) co_return qn::fail(store_error("no transfers"));
  auto registry = registry_of(*m);
  if (!registry) co_return qn::fail(store_error("no transfers"));
  const std::string hex = peer.hex();
  const std::string id = envelope::new_id();

  std::optional<file_key::Key> key;
  if (co_await opens_hybrid(m, peer)) key = file_key::new_key();

  auto timer = m->history()->timer_of(hex);
  if (!timer) co_return qn::fail(MessengerError::store(timer.error()));
  std::optional<std::string> safe;
  if (name) safe = staging_name(envelope::safe_file_name(*name));

  transfer_out::StageMeta meta;
  // At version 0 no stamp is sent. From version 1 on even a timer of 0 seconds is stamped, so the
  // peer also learns that it is off.
  if (timer->version >= 1) meta.stamp = envelope::TimerStamp{timer->seconds, timer->version};
  meta.mime = transfer_out::mime_of(safe ? *safe : "");
  meta.name = safe;
  meta.key = key;
  meta.forwarded = forwarded;
  // Staging enciphers the whole file: off the runtime's workers.
  auto stage = [&]() { return transfer_out::stage(id, is_file, data, meta); };
  auto staged = co_await m->runtime().blocking(std::move(stage));
  if (!staged) co_return qn::fail(MessengerError{MessengerError::TooLarge{}});

  // If no copy could be kept, the line has no path, and a later want is answered with a stop,
  // since restage has nothing to read.
  auto path = registry->keep_own(hex, id, is_file, safe, data);
  // Kept under the transfer id so that restage can build the frames again with the same key.
  if (key) registry->sent_keys().set(id, *key);

  const std::int64_t now = chat::wall_ms();
  ChatLine line = ChatLine::make(id, true,
                                 is_file ? (safe ? *safe : std::string(kNamelessFileText))
                                         : std::string(kPhotoText),
                                 now);
  line.kind = is_file ? Kind::kFile : Kind::kImage;
  if (path) line.image_path = path->string();
  line.status = Status::kSending;
  line.progress = 0;
  line.ttl_sec = timer->seconds;
  // A timer of 60 seconds gives now + 60000; with the timer off, 0 means no expiry.
  line.expire_at_ms = timer->seconds >= 1 ? now + timer->seconds * 1000 : 0;
  line.forwarded = forwarded;
  auto recorded = m->history()->record(hex, line, false);
  if (!recorded) co_return qn::fail(MessengerError::store(recorded.error()));
  // The outer result carries a database error; an empty inner value means that the history did not
  // take the line.
  if (!*recorded) co_return qn::fail(store_error("refused"));

  auto shared = std::make_shared<const Staged>(std::move(*staged));
  // The aliasing pointer refers to the frames inside the staged transfer and keeps the whole of it
  // alive, so nothing is copied.
  spawn_carry(peer, shared, std::shared_ptr<const std::vector<std::string>>(shared, &shared->frames),
              0, true);
  co_return std::move((*recorded)->line);
}

void Carrier::spawn_carry(const Fingerprint& peer, std::shared_ptr<const Staged> staged,
                          std::shared_ptr<const std::vector<std::string>> frames,
                          std::uint64_t already, bool fresh) {
  auto m = messenger_.lock();
  if (!m || !staged || !frames) return;
  // The insert is both test and claim: a second call for the same id stops here, before any task
  // is spawned. The claim ends with the task, in run.
  if (!m->carrying()->insert(staged->id).second) return;
  auto job = std::make_shared<Job>();
  job->peer = peer;
  job->hex = peer.hex();
  job->total = std::max<std::uint64_t>(staged->frames.size(), 1);
  // Must come before staged is moved into the job below, which leaves the local pointer null.
  job->announcement = staged->announce.encode();
  job->staged = std::move(staged);
  job->frames = std::move(frames);
  job->already = already;
  job->fresh = fresh;
  m->runtime().spawn(run(shared_from_this(), m, std::move(job)));
}

Task<void> Carrier::run(std::shared_ptr<Carrier> self, std::shared_ptr<Messenger> m,
                        std::shared_ptr<Job> job) {
  // Leaves the carrying set however the task ends, aborted included.
  struct Entry {
    std::shared_ptr<Messenger> m;
    std::string id;
    ~Entry() { m->carrying()->erase(id); }
  } entry{m, job->staged->id};
  const std::string id = job->staged->id;
  std::optional<ChatLine> sending;
  {
    auto h = m->history();
    // A new line is already sending, but one served again may stand as failed or sent and has to
    // be put back.
    if (auto changed = h->set_status(job->hex, id, Status::kSending); changed && *changed) {
      sending = std::move(**changed);
    }
  }
  self->tell(job->hex, sending);
  const CarryOutcome outcome = co_await self->carry(m, job);
  self->carried(job->hex, id, outcome);
}

// Each turn picks the road anew, since a call may start or end between legs. A call or link comes
// first, up to the leg limit; after that the size decides between a data path and the relay. The
// start index survives from leg to leg, so a change of road does not begin again.
Task<CarryOutcome> Carrier::carry(std::shared_ptr<Messenger> m, std::shared_ptr<Job> job) {
  const std::string id = job->staged->id;
  const std::size_t count = job->frames->size();
  std::size_t start = 0;
  int call_legs = 0;
  bool path_tried = false;
  for (;;) {
    // Seen only between legs; during a leg the pump asks through config.stopped.
    if (m->stopped()->count(id)) co_return CarryOutcome::kFailed;
    auto pick = [roads = m->roads(), hex = job->hex]() -> roads::Road {
      try {
        return roads->to_or_open(hex);
      } catch (...) {
        // A failed road choice falls back to the server road rather than ending the transfer.
        return roads::Road{roads::Road::Server{}};
      }
    };
    const roads::Road road = co_await m->runtime().blocking(std::move(pick));
    // Once the legs are used up this is false even while the call is still there, so a call that
    // confirms nothing cannot hold the transfer forever.
    if (!road.is_server() && call_legs < kMaxCallLegs) {
      ++call_legs;
      const bool direct = std::holds_alternative<roads::Road::Link>(road.value);
      auto run_leg = [self = shared_from_this(), call = road.call(), direct, job,
                      start]() -> PumpResult {
        try {
          return self->leg(call, direct, *job->frames, start, job->announcement, job->hex,
                           job->staged->id, job->already, job->total);
        } catch (...) {
          // An exception counts as a leg that confirmed nothing, the same result leg gives when it
          // cannot start.
          return {};
        }
      };
      const PumpResult r = co_await m->runtime().blocking(std::move(run_leg));
      if (r.complete) co_return CarryOutcome::kComplete;
      const std::size_t next = moved_start(start, count, r);
      // Progress earns a full new set of legs; only fruitless ones in a row add up.
      if (next > start) call_legs = 0;
      start = next;
      continue;
    }
    // Exactly 1000000 bytes may still use the relay; one byte more may not.
    if (job->staged->size > kRelayLimit) {
      if (!path_tried) {
        // Set before the attempt and not cleared, so one task opens at most one data path. After
        // its leg the loop looks for a call or link again, then gives up waiting.
        path_tried = true;
        auto open = opener();
        if (!open) {
          // Holds the messenger weakly and yields no path once it is gone.
          open = [w = std::weak_ptr<Messenger>(m)](const Fingerprint& peer,
                                                    const std::string& path_id) {
            auto owner = w.lock();
            return owner ? owner->open_data_path(peer, path_id) : nullptr;
          };
        }
        std::shared_ptr<qn::call::Call> call;
        if (m->direct_data()) {
          auto open_path = [open, peer = job->peer]() -> std::shared_ptr<qn::call::Call> {
            try {
              return open(peer, envelope::new_id());
            } catch (...) {
              return nullptr;
            }
          };
          call = co_await m->runtime().blocking(std::move(open_path));
        }
        if (call) {
          auto run_path = [self = shared_from_this(), m, call, job, start]() -> PumpResult {
            try {
              return self->path_leg(m, call, *job, start);
            } catch (...) {
              return {};
            }
          };
          const PumpResult r = co_await m->runtime().blocking(std::move(run_path));
          if (r.complete) co_return CarryOutcome::kComplete;
          start = moved_start(start, count, r);
          continue;
        }
      }
      // The announcement alone goes by relay, with an alert, so the peer can learn of a file whose
      // frames must wait. Its result does not change the outcome.
      if (job->fresh) {
        // Named: g++ 12 cannot keep a braced list alive across an await.
        std::vector<std::string> alone(1, job->announcement);
        co_await relay(m, job, std::move(alone), true, false, start);
      }
      co_return CarryOutcome::kWaitingDirect;
    }
    std::vector<std::string> texts;
    // The announcement takes the extra place: 10 frames with start 4 make 7 texts. moved_start
    // keeps start within count, so the subtraction cannot wrap.
    texts.reserve(count - start + 1);
    texts.push_back(job->announcement);
    texts.insert(texts.end(), job->frames->begin() + static_cast<std::ptrdiff_t>(start),
                 job->frames->end());
    const bool all = co_await relay(m, job, std::move(texts), job->fresh, true, start);
    // The relay is the last resort: a partial acceptance ends the task as failed, without another
    // turn.
    co_return all ? CarryOutcome::kComplete : CarryOutcome::kFailed;
  }
}

Task<bool> Carrier::relay(std::shared_ptr<Messenger> m, std::shared_ptr<Job> job,
                          std::vector<std::string> texts, bool alert, bool with_progress,
                          std::size_t start) {
  const std::size_t n = texts.size();
  // Shared, so that copies of the callback raise one common count.
  auto accepted = std::make_shared<std::size_t>(0);
  std::function<void()> on_accepted;
  if (with_progress) {
    on_accepted = [self = shared_from_this(), job, accepted, start] {
      const std::size_t k = ++*accepted;
      // The first accepted text is the announcement, hence k - 1. With start 4, nothing already
      // there and 10 frames in total, the first acceptance reports 4/10 and the seventh 10/10.
      self->progress(job->hex, job->staged->id,
                     static_cast<double>(k - 1 + start + job->already) /
                         static_cast<double>(job->total));
    };
  }
  auto sent = co_await send::send_chat(m->relay(), job->peer, std::move(texts), alert,
                                       std::move(on_accepted));
  // Complete only when the relay accepted each text, the announcement included.
  co_return sent && *sent == n;
}

PumpResult Carrier::leg(const std::shared_ptr<qn::call::Call>& call, bool direct,
                        std::span<const std::string> frames, std::size_t start,
                        const std::string& announcement, const std::string& peer_hex,
                        const std::string& id, std::uint64_t already, std::uint64_t total) {
  auto m = messenger_.lock();
  if (!m || !call) return {};
  // The announcement goes ahead of the frames on each leg; if the call refuses it, no frame is
  // pumped.
  if (!call->send_text(announcement)) return {};
  transfer_out::CallSession channel(call);
  transfer_out::PumpConfig config;
  config.pause = std::chrono::milliseconds(direct ? 40 : 60);
  config.in_flight = direct ? 8 : 16;
  config.stall_limit = direct;
  auto roads = m->roads();
  // A function rather than a value, so that a call starting or ending during a direct leg changes
  // the answer from then on.
  config.mode = [direct, roads] { return !direct ? 0 : roads->in_call() ? 1 : 2; };
  config.stopped = [m, id] { return m->stopped()->count(id) != 0; };
  config.progress = [this, peer_hex, id, start, already, total](std::uint64_t confirmed) {
    // Confirmed covers this leg's frames only and no announcement. With 20 in total, 10 already
    // there, start 4 and 2 confirmed it reports 16/20.
    progress(peer_hex, id,
             static_cast<double>(confirmed + start + already) / static_cast<double>(total));
  };
  // Counts what this leg handed to the call, for the resume tests.
  struct Counting final : transfer_out::Session {
    transfer_out::Session& inner;
    std::atomic<std::uint64_t>& sent;
    Counting(transfer_out::Session& i, std::atomic<std::uint64_t>& s) : inner(i), sent(s) {}
    std::optional<std::uint64_t> send(std::string_view text) override {
      auto seq = inner.send(text);
      // A text the call refused has no sequence number and is not counted.
      if (seq) ++sent;
      return seq;
    }
    bool delivered(std::uint64_t seq) override { return inner.delivered(seq); }
    std::optional<std::uint64_t> next_failed() override { return inner.next_failed(); }
    bool live() override { return inner.live(); }
  } counting(channel, frames_over_calls_);
  const PumpResult r = transfer_out::pump(counting, frames, start, config, clock_,
                                          &channel.given_up());
  roads->note_sent(peer_hex);
  return r;
}

PumpResult Carrier::path_leg(const std::shared_ptr<Messenger>& m,
                             const std::shared_ptr<qn::call::Call>& call, const Job& job,
                             std::size_t start) {
  m->roads()->set_link(job.hex, call);
  // The path's reader: the receiver's answers come back on the path. Owned
  // and joined here, so it never outlives the leg. The engine confirms
  // every text it takes in, so the reader hands on all that wait, also
  // those of the goodbye after the leg hung up, and stops once the call
  // has ended and nothing is left.
  std::atomic<bool> done{false};
  std::optional<std::thread> reader;
  try {
    reader.emplace([m, call, peer = job.peer, &done] {
      using data_path::kReadPollMs;
      std::int64_t after_hangup_ms = 0;
      for (;;) {
        // The state is read before the texts are taken, so on the last pass those that arrived
        // before the end was seen are still handed on.
        const auto state = call->state();
        data_path::hand_on_texts(*call, [&](std::vector<std::string> take) {
          m->session_texts(peer, std::move(take));
        });
        if (state == qn::call::CallState::Ended || state == qn::call::CallState::Failed) break;
        // Time adds up only after done is set, which gives late answers a bounded wait when the
        // call never reports its end.
        if (done.load() && (after_hangup_ms += kReadPollMs) > data_path::kReadAfterHangupMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadPollMs));
      }
    });
  } catch (const std::system_error&) {
    // Without a reader the peer's answers would go unread, so the leg is skipped, but the path is
    // still closed below.
    reader.reset();
  }
  PumpResult r;
  if (reader) {
    r = leg(call, true, *job.frames, start, job.announcement, job.hex, job.staged->id, job.already,
            job.total);
  }
  // The order matters: the link is withdrawn before the call is hung up, done then starts the
  // reader's last wait, and the join must come before returning because the reader refers to the
  // local done.
  m->roads()->clear_link(job.hex, call);
  call->hangup();
  done.store(true);
  if (reader) reader->join();
  return r;
}

std::optional<Staged> Carrier::restage(const Fingerprint& peer, std::string_view id) {
  auto m = messenger_.lock();
  if (!m) return std::nullopt;
  const std::string hex = peer.hex();
  std::optional<ChatLine> line;
  {
    auto found = m->history()->line_in(hex, id);
    if (!found || !*found) return std::nullopt;
    line = std::move(**found);
  }
  // An id named by the peer counts only if it is this user's own photo or file in that peer's
  // conversation.
  if (!line->mine || (line->kind != Kind::kImage && line->kind != Kind::kFile)) return std::nullopt;
  const bool is_file = line->kind == Kind::kFile;
  const std::uint64_t limit = is_file ? envelope::kMaxFileSize : envelope::kMaxPhotoSize;
  std::optional<std::vector<std::uint8_t>> data;
  if (line->image_path) data = read_stored(*line->image_path, limit);
  // With the copy gone, unreadable or empty the transfer cannot be served, so the peer is told to
  // stop waiting for it.
  if (!data || data->empty()) {
    envelope::Fstop stop{std::string(id)};
    // Spawned because this method cannot await. The lambda captures nothing and takes its values
    // as parameters, which are kept in the coroutine; captures would die with the lambda object.
    m->runtime().spawn(
        [](std::shared_ptr<Messenger> m, Fingerprint peer, std::string text) -> Task<void> {
          std::vector<std::string> texts(1, std::move(text));
          co_await m->send(peer, std::move(texts), false);
        }(m, peer, envelope::ChatEnvelope(std::move(stop)).encode()));
    return std::nullopt;
  }
  std::optional<file_key::Key> key;
  if (auto registry = registry_of(*m)) key = registry->sent_keys().get(id);
  std::optional<std::string> name;
  if (is_file) name = staging_name(line->text);
  transfer_out::StageMeta meta;
  // The line stores the seconds but no timer version, so the stamp goes without one.
  if (line->ttl_sec > 0) meta.stamp = envelope::TimerStamp{line->ttl_sec, std::nullopt};
  meta.mime = transfer_out::mime_of(name ? *name : "");
  meta.name = name;
  meta.key = key;
  meta.forwarded = line->forwarded;
  return transfer_out::stage(id, is_file, *data, meta);
}

void Carrier::answer(const Fingerprint& peer, const std::vector<incoming::Want>& wants) {
  auto m = messenger_.lock();
  if (!m) return;
  // A want for an id being carried is dropped before any reading: the task
  // that runs would refuse it anyway.
  auto carried_now = [&](const std::string& id) { return m->carrying()->count(id) != 0; };
  for (const auto& want : wants) {
    if (const auto* stop = std::get_if<incoming::Stop>(&want)) {
      // Only marks the id: a running task finds the mark in carry or in its leg and ends itself.
      m->stopped()->insert(stop->id);
      continue;
    }
    if (const auto* restart = std::get_if<incoming::Restart>(&want)) {
      if (carried_now(restart->id)) continue;
      if (auto staged = restage(peer, restart->id)) {
        auto shared = std::make_shared<const Staged>(std::move(*staged));
        spawn_carry(peer, shared,
                    std::shared_ptr<const std::vector<std::string>>(shared, &shared->frames), 0,
                    false);
      }
      continue;
    }
    const auto& need = std::get<incoming::Resend>(want);
    if (carried_now(need.id)) continue;
    auto staged = restage(peer, need.id);
    // The peer's ranges are piece numbers, which fit only if the rebuilt transfer has as many
    // frames as the peer counted.
    if (!staged || staged->frames.size() != need.count) continue;
    auto frames = std::make_shared<const std::vector<std::string>>(
        transfer_out::needed(staged->frames, need.missing));
    if (frames->empty()) continue;
    // With 20 frames and 5 asked for this is 15, so progress begins at 15/20. It is taken before
    // staged is moved away.
    const std::uint64_t already = staged->frames.size() - frames->size();
    spawn_carry(peer, std::make_shared<const Staged>(std::move(*staged)), std::move(frames),
                already, false);
  }
}

void Carrier::progress(const std::string& peer_hex, const std::string& id, double fraction) {
  auto m = messenger_.lock();
  if (!m) return;
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(fraction >= 0)) fraction = 0;
  fraction = std::min(fraction, 1.0);
  const float fresh = static_cast<float>(fraction);
  std::optional<ChatLine> written;
  {
    auto h = m->history();
    auto found = h->line_in(peer_hex, id);
    if (!found || !*found || !(*found)->mine) return;
    ChatLine line = std::move(**found);
    // Spares a database write and a callback for each frame: only a forward step big enough to
    // show goes on.
    if (!incoming::progress_moves(line.progress, fresh)) return;
    line.progress = fresh;
    if (!h->store().upsert(peer_hex, line)) return;
    written = std::move(line);
  }
  tell(peer_hex, written);
}

void Carrier::carried(const std::string& peer_hex, const std::string& id, CarryOutcome outcome) {
  auto m = messenger_.lock();
  if (!m) return;
  std::optional<ChatLine> written;
  {
    auto h = m->history();
    auto found = h->line_in(peer_hex, id);
    if (!found || !*found) return;
    ChatLine line = **found;
    if (outcome == CarryOutcome::kComplete) {
      // A status other than these two is left alone, so a line that has already moved past sent is
      // not pulled back.
      if (line.status == Status::kSending || line.status == Status::kFailed) {
        line.status = Status::kSent;
      }
      line.progress = 1;
    } else if (line.status == Status::kSending || line.status == Status::kSent) {
      line.status = Status::kFailed;
    }
    // An unchanged line is neither written nor told.
    if (line == **found || !h->store().upsert(peer_hex, line)) return;
    written = std::move(line);
  }
  tell(peer_hex, written);
}

void Carrier::tell(const std::string& peer_hex, const std::optional<ChatLine>& line) {
  auto m = messenger_.lock();
  if (!m || !line) return;
  // The local copy keeps the callback alive during the call; both a null pointer and an empty
  // function are passed over.
  auto callback = m->on_line();
  if (callback && *callback) (*callback)(peer_hex, *line);
}

// Tells how an unfinished transfer stands, from the line, the stored copy and the carrying and
// stopped sets. Gives nothing for a finished transfer, a peer's line or one of another kind.
std::optional<resume::Shown> Carrier::shown_mine(const std::string& peer_hex,
                                                 const std::string& id, bool direct) {
  using resume::Shown;
  auto m = messenger_.lock();
  if (!m) return std::nullopt;
  std::optional<ChatLine> line;
  {
    auto found = m->history()->line_in(peer_hex, id);
    if (!found || !*found) return std::nullopt;
    line = std::move(**found);
  }
  if (!line->mine || (line->kind != Kind::kImage && line->kind != Kind::kFile) ||
      !(line->progress < 1)) {
    return std::nullopt;
  }
  std::optional<std::uintmax_t> size;
  if (line->image_path) {
    std::error_code ec;
    const auto s = std::filesystem::file_size(*line->image_path, ec);
    // Stays empty when the line has no path or the file cannot be measured, which below means that
    // the copy is gone.
    if (!ec) size = s;
  }
  const bool large = !size || *size > kRelayLimit;
  const bool exists = size.has_value();
  bool carrying = false;
  {
    auto c = m->carrying();
    carrying = c->count(id) != 0;
    // A stop outranks the other states, even while the task is still winding down.
    if (m->stopped()->count(id)) return Shown::kStopped;
  }
  if (exists && large) {
    // A 5 MB file with no task shows as waiting when direct is true and as direct off when it is
    // false, the latter even while a task runs.
    if (!carrying || !direct) return direct ? Shown::kWaitingDirect : Shown::kDirectOff;
    return line->progress <= 0 ? Shown::kConnectingDirect : Shown::kMoving;
  }
  if (carrying) return Shown::kMoving;
  // With no task running, a copy on disk can be staged again, so the transfer is only paused;
  // without one it has failed.
  return exists ? Shown::kPaused : Shown::kFailed;
}

Task<void> Carrier::ask_for_missing(std::optional<std::int64_t> now_ms) {
  auto m = messenger_.lock();
  if (!m) co_return;
  auto registry = registry_of(*m);
  if (!registry) co_return;
  for (const auto& need : registry->sweep(now_ms ? *now_ms : chat::wall_ms())) {
    auto peer = peer_of(need.peer);
    // A need whose peer text does not parse is skipped and the rest still go out.
    if (!peer) continue;
    envelope::Fneed fneed{need.id, need.total, need.ranges};
    std::vector<std::string> texts(1, envelope::ChatEnvelope(std::move(fneed)).encode());
    co_await m->send(*peer, std::move(texts), false);
  }
}

}  // namespace ostrelid::chat::messenger
