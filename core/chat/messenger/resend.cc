// Deferred delivery: unsent texts and places sent again, and unfinished
// photos and files announced again, whenever a cause makes delivery likely.
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "core/chat/messenger/messenger.h"
#include "core/chat/resume.h"

namespace ostrelid::chat::messenger {

using resume::ResendCause;
using runtime::Task;

namespace {

bool unsent_mine(const ChatLine& line) {
  return line.mine && (line.kind == Kind::kText || line.kind == Kind::kLocation) &&
         (line.status == Status::kSending || line.status == Status::kFailed);
}

// fingerprint_of: the thread read as a peer; only the lower-case hex form
// the history writes counts.
std::optional<Fingerprint> fingerprint_of(const std::string& thread) {
  auto fp = Fingerprint::from_hex(thread);
  if (!fp || fp->hex() != thread) return std::nullopt;
  return *fp;
}

// Lines of mine that stay SENT while the peer answers later ones (or for a
// quiet while): the receiver may have lost them with its process, and a
// server hands an item out once. They go again on the timed clock (and on
// the start pass); the receiver keeps one copy and answers it.
constexpr std::int64_t kStaleAfterMs = 10'000;
constexpr std::int64_t kQuietMs = 60'000;
constexpr std::int64_t kStaleHorizonMs = 7LL * 24 * 3600 * 1000;
// A line that only the quiet makes stale goes this many times on the timed
// clock (and once a start): a peer away for days must not find hundreds of
// copies waiting.
constexpr std::uint32_t kQuietTries = 4;

bool takes_stale(ResendCause cause) {
  return cause == ResendCause::kPeriodic || cause == ResendCause::kStartup;
}

std::int64_t restart_gap_ms(ResendCause cause) {
  switch (cause) {
    case ResendCause::kPeriodic:
      return 60000;
    case ResendCause::kUserRetry:
      return 0;
    default:
      return 15000;
  }
}

}  // namespace

Task<Result<Resent>> Messenger::resend_unsent(std::optional<Fingerprint> peer,
                                              ResendCause cause) {
  const std::int64_t now = wall_now();
  std::vector<store::ThreadLine> unsent;
  {
    auto listed = history()->store().unsent_mine();
    if (!listed) co_return qn::fail(MessengerError::store(listed.error()));
    unsent = std::move(*listed);
  }
  std::unordered_set<std::string> stale_ids, answered_ids;
  if (takes_stale(cause)) {
    auto h = history();
    auto answered = h->store().stale_sent_mine(now - kStaleHorizonMs, now - kStaleAfterMs,
                                               std::numeric_limits<std::int64_t>::min());
    if (!answered) co_return qn::fail(MessengerError::store(answered.error()));
    for (const auto& entry : *answered) answered_ids.insert(entry.line.id);
    auto stale = h->store().stale_sent_mine(now - kStaleHorizonMs, now - kStaleAfterMs,
                                            now - kQuietMs);
    if (!stale) co_return qn::fail(MessengerError::store(stale.error()));
    for (auto& entry : *stale) {
      stale_ids.insert(entry.line.id);
      unsent.push_back(std::move(entry));
    }
  }
  const std::set<std::string> busy = *sending();
  const std::string named = peer && resume::names_peer(cause) ? peer->hex() : std::string();

  struct Group {
    std::string thread;
    std::vector<ChatLine> lines;
  };
  std::vector<Group> groups;
  std::size_t taken = 0;
  {
    auto clock = resume_clock();
    std::unordered_set<std::string> listed;
    listed.reserve(unsent.size());
    for (const auto& [thread, line] : unsent) listed.insert(line.id);
    clock->retain_only(
        [&](const std::string& id) { return listed.contains(id) || busy.contains(id); });

    for (auto& [thread, line] : unsent) {
      const bool stale = stale_ids.contains(line.id);
      if (busy.contains(line.id) || !(unsent_mine(line) || stale) || !resume::envelope_for(line)) {
        continue;
      }
      if (stale && !answered_ids.contains(line.id)) {
        const auto record = clock->record(line.id);
        if (record && record->attempts >= kQuietTries) continue;
      }
      bool go = false;
      switch (cause) {
        case ResendCause::kPeriodic:
          go = clock->due(line.id, now);
          break;
        case ResendCause::kStartup:
        case ResendCause::kNetworkChanged:
          go = clock->event_due(line.id, now);
          break;
        default:
          go = !named.empty() && thread == named && clock->event_due(line.id, now);
      }
      if (!go) continue;
      clock->attempted(line.id, now, cause != ResendCause::kPeriodic);
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&t = thread](const Group& g) { return g.thread == t; });
      if (group == groups.end()) group = groups.insert(groups.end(), Group{thread, {}});
      group->lines.push_back(std::move(line));
      ++taken;
    }
  }
  if (taken == 0) co_return Resent{};

  // A line listed before another delivery stored it as sent, and taken after
  // that delivery forgot its record, must not go twice: look again now.
  {
    auto h = history();
    for (auto& group : groups) {
      std::vector<ChatLine> still;
      for (auto& line : group.lines) {
        auto stored = h->line_in(group.thread, line.id);
        if (!stored) co_return qn::fail(MessengerError::store(stored.error()));
        const bool stale =
            *stored && stale_ids.contains(line.id) && (*stored)->status == Status::kSent;
        if (*stored && (unsent_mine(**stored) || stale)) still.push_back(std::move(**stored));
      }
      group.lines = std::move(still);
    }
  }

  Resent result;
  for (auto& group : groups) {
    const auto fp = fingerprint_of(group.thread);
    if (!fp || group.lines.empty()) continue;
    // Stale lines go as they are: a failed repeat does not make them FAILED.
    std::vector<ChatLine> repeats;
    std::erase_if(group.lines, [&](ChatLine& line) {
      if (!stale_ids.contains(line.id)) return false;
      repeats.push_back(std::move(line));
      return true;
    });
    for (auto& batch : resume::batches(std::move(repeats))) {
      std::vector<std::string> ids, texts;
      for (const auto& line : batch) {
        ids.push_back(line.id);
        texts.push_back(resume::envelope_for(line)->encode());
      }
      SendingIds busy_now(shared_from_this(), std::move(ids));
      (void)co_await send(*fp, std::move(texts), false);
    }
    if (group.lines.empty()) continue;
    Sent outcome;
    for (auto& batch : resume::batches(std::move(group.lines))) {
      std::vector<std::string> texts;
      texts.reserve(batch.size());
      for (const auto& line : batch) texts.push_back(resume::envelope_for(line)->encode());
      auto sent = co_await deliver_lines(std::move(batch), std::move(texts), *fp);
      if (!sent) co_return qn::fail(sent.error());
      if (!outcome.reason) outcome.reason = sent->reason;
      for (auto& line : sent->lines) outcome.lines.push_back(std::move(line));
    }
    {
      auto clock = resume_clock();
      // A stale line keeps its record (it is not among these): it steps on
      // through the backoff until its receipt comes.
      for (const auto& line : outcome.lines) {
        if (line.status != Status::kFailed) clock->forget(line.id);
      }
    }
    result.emplace_back(*fp, std::move(outcome));
  }
  co_return result;
}

Task<void> Messenger::resume_transfers(std::optional<Fingerprint> peer, ResendCause cause) {
  const std::int64_t gap = restart_gap_ms(cause);
  std::vector<store::ThreadLine> unfinished;
  {
    auto listed = history()->store().unfinished_transfers_mine();
    if (!listed) co_return;
    unfinished = std::move(*listed);
  }
  const std::int64_t now = wall_now();
  {
    std::unordered_set<std::string> listed;
    for (const auto& [thread, line] : unfinished) listed.insert(line.id);
    auto times = restart_times();
    std::erase_if(*times, [&](const auto& entry) { return !listed.contains(entry.first); });
  }
  const std::string named = peer ? peer->hex() : std::string();
  auto carrier = transfers_out();

  for (const auto& [thread, line] : unfinished) {
    const auto fp = fingerprint_of(thread);
    if (!fp || (!named.empty() && thread != named)) continue;
    if (carrying()->contains(line.id) || stopped()->contains(line.id)) continue;
    {
      auto times = restart_times();
      const auto it = times->find(line.id);
      if (it != times->end() && now - it->second < gap) continue;
      // Before anything is tried: a transfer that cannot be restaged waits
      // for the gap too.
      (*times)[line.id] = now;
    }
    if (!carrier) continue;
    std::optional<transfer_out::Staged> staged;
    try {
      auto restage = [carrier, peer = *fp, id = line.id] { return carrier->restage(peer, id); };
      staged = co_await rt_.blocking(std::move(restage));
    } catch (...) {
      continue;
    }
    if (!staged) continue;
    std::vector<std::string> probe;
    probe.push_back(carrier->probe_of(staged->announce).encode());
    // Only the user's retry wakes the peer; the outcome is not looked at.
    co_await send(*fp, std::move(probe), cause == ResendCause::kUserRetry);
  }
}

}  // namespace ostrelid::chat::messenger
