/*
 * Paces the retries of unsent lines and turns stored lines back into something that can be sent.
 * ResumeClock keeps one record per line id: due and event_due only read it, so a caller must
 * report each try through attempted or the wait does not start. The functions after it hold no
 * state: envelope_for rebuilds one line, using parse_place for locations, and batches orders and
 * cuts a list.
 */
#include "core/chat/resume.h"

#include <algorithm>
#include <iterator>

namespace ostrelid::chat::resume {

bool names_peer(ResendCause cause) {
  switch (cause) {
    case ResendCause::kStartup:
    case ResendCause::kNetworkChanged:
    case ResendCause::kPeriodic:
      return false;
    default:
      return true;
  }
}

bool ResumeClock::due(std::string_view id, std::int64_t now_ms) const {
  const auto it = records_.find(std::string(id));
  if (it == records_.end()) return true;
  constexpr std::size_t kLast = std::size(kBackoffMs) - 1;
  // Attempts stays at 1 or more, so the subtraction cannot wrap. Three attempts give index 2, a
  // wait of 120000 ms; twenty are held at index 6, 3600000 ms.
  const std::size_t step = std::min<std::size_t>(it->second.attempts - 1, kLast);
  return now_ms - it->second.last_ms >= kBackoffMs[step];
}

bool ResumeClock::event_due(std::string_view id, std::int64_t now_ms) const {
  const auto it = records_.find(std::string(id));
  return it == records_.end() || now_ms - it->second.last_ms >= kEventSpacingMs;
}

void ResumeClock::attempted(std::string_view id, std::int64_t now_ms, bool reset) {
  // try_emplace leaves an existing record as it is, so a first attempt is complete here and only a
  // repeated one goes on.
  auto [it, fresh] = records_.try_emplace(std::string(id), Attempt{now_ms, 1});
  if (fresh) return;
  // At the largest 32-bit count the sum below wraps to 0 and max keeps the old count, so due never
  // sees a count of 0.
  it->second.last_ms = now_ms;
  // Held below the counter's end; the wait stops growing at step 7 anyway.
  it->second.attempts =
      reset ? 1 : std::max<std::uint32_t>(it->second.attempts, it->second.attempts + 1);
}

void ResumeClock::forget(std::string_view id) { records_.erase(std::string(id)); }

void ResumeClock::retain_only(const std::function<bool(const std::string&)>& keep) {
  // The keep callback runs while the map is being walked, so it must not change this clock.
  std::erase_if(records_, [&](const auto& entry) { return !keep(entry.first); });
}

std::optional<ResumeClock::Attempt> ResumeClock::record(std::string_view id) const {
  const auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<envelope::Place> parse_place(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // A second comma leaves the second half no number, as geo_parse refuses it.
  return envelope::geo_parse(text);
}

std::optional<envelope::ChatEnvelope> envelope_for(const ChatLine& line) {
  // The peer's reader refuses a stamp beyond the maximum timer, and sent
  // without it the text would not disappear there.
  if (line.ttl_sec > envelope::kMaxTimerSeconds) return std::nullopt;
  std::optional<envelope::TimerStamp> timer;
  // A ttl of 0 or less leaves the timer empty, and the envelope then carries none.
  if (line.ttl_sec > 0) timer = envelope::TimerStamp{line.ttl_sec, std::nullopt};
  switch (line.kind) {
    case Kind::kText:
      return envelope::ChatEnvelope(envelope::Txt{line.id, timer, line.forwarded, line.text});
    case Kind::kLocation: {
      const auto place = parse_place(line.text);
      if (!place) return std::nullopt;
      // The wire carries five fraction digits: give the place as the peer
      // will read it.
      const auto wire = [](double x) { return envelope::java_double(envelope::fixed(x)).value_or(x); };
      return envelope::ChatEnvelope(
          envelope::Loc{line.id, wire(place->lat), wire(place->lon), timer, line.forwarded});
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::vector<ChatLine>> batches(std::vector<ChatLine> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const ChatLine& a, const ChatLine& b) {
    return stamp_of(a) < stamp_of(b);
  });
  std::vector<std::vector<ChatLine>> out;
  for (std::size_t i = 0; i < lines.size(); i += kBatch) {
    // Twenty lines give batches of 8, 8 and 4; an empty list gives no batch at all.
    const std::size_t end = std::min(lines.size(), i + kBatch);
    // The slices do not overlap, so each line is moved out once, and the list is this function's
    // own copy.
    out.emplace_back(std::make_move_iterator(lines.begin() + i),
                     std::make_move_iterator(lines.begin() + end));
  }
  return out;
}

}  // namespace ostrelid::chat::resume
