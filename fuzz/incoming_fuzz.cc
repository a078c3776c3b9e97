// Incoming envelopes from a peer applied to a history over an in-memory
// database, with or without a transfer service. The input is one flag byte,
// then envelope texts separated by line breaks; a text "~" runs the expiry
// sweep, "#0" and "#1" make the next finished transfer fail its check. It
// must never crash, and whatever the peer sends, this user's lines keep
// their text and the other conversation stays as it was.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/history.h"
#include "core/chat/incoming.h"
#include "core/chat/transfer_in_fake.h"

namespace {

namespace chat = ostrelid::chat;
using chat::ChatLine;

const std::string kPeer(64, 'a');
const std::string kOther(64, 'b');
constexpr std::size_t kMaxTexts = 200;

void check(bool ok) {
  if (!ok) std::abort();
}

// seed puts lines of both sides in both conversations, of every transfer
// state the rules tell apart.
void seed(chat::history::History& h) {
  struct Seed {
    const char* id;
    bool mine;
    chat::Kind kind;
    float progress;
    const std::string* thread;
  };
  const Seed seeds[] = {
      {"a0", true, chat::Kind::kText, 1.0f, &kPeer},
      {"a1", true, chat::Kind::kImage, 0.5f, &kPeer},
      {"a2", true, chat::Kind::kFile, 1.0f, &kPeer},
      {"a3", false, chat::Kind::kImage, 0.2f, &kPeer},
      {"a4", false, chat::Kind::kText, 1.0f, &kPeer},
      {"b0", true, chat::Kind::kFile, 0.3f, &kOther},
      {"b1", false, chat::Kind::kImage, 0.1f, &kOther},
      {"b2", false, chat::Kind::kText, 1.0f, &kOther},
  };
  for (const Seed& s : seeds) {
    ChatLine l = ChatLine::make(s.id, s.mine, "seed", 1000);
    l.kind = s.kind;
    l.progress = s.progress;
    check(h.record(*s.thread, l, false).ok());
  }
}

std::vector<ChatLine> lines_of(chat::history::History& h, const std::string& thread) {
  auto lines = h.store().load_latest(thread, 1000);
  check(lines.ok());
  return *lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::int64_t now_ms = 1'700'000'000'000;
  auto store = chat::store::ChatStore::open("file::memory:");
  check(store.ok());
  auto history = chat::history::History::make(std::move(*store), {}, [&] { return now_ms; });
  chat::transfer_in::RecordingTransferIn transfers;
  seed(history);
  const std::vector<ChatLine> other_before = lines_of(history, kOther);

  std::size_t start = 0, count = 0;
  while (start <= input.size() && count++ < kMaxTexts) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view text = input.substr(start, end - start);
    start = end + 1;
    now_ms += 1000;
    if (text == "~") {
      check(history.start_countdowns(kPeer, now_ms).ok());
      check(history.sweep_expired(now_ms + 31'536'000'000).ok());
      continue;
    }
    if (text == "#0" || text == "#1") {
      transfers.corrupt_next(text == "#1");
      continue;
    }
    auto applied = chat::incoming::apply_with(history, (flags & 4) ? &transfers : nullptr, kPeer,
                                              text, flags & 1, flags & 2, now_ms);
    check(applied.ok());
    std::set<std::string> seen;
    for (const ChatLine& l : applied->changed) check(seen.insert(l.id).second);
    for (const std::string& reply : applied->replies) {
      // An fneed carries the announced count with the service's gaps; a
      // sender whose frames disagree with its announcement gets one that
      // does not read back.
      if (!reply.starts_with("\x01qn1;k=fneed;")) {
        check(chat::envelope::ChatEnvelope::decode(reply).has_value());
      }
    }
  }

  for (const ChatLine& l : lines_of(history, kPeer)) {
    if (l.mine) check(l.text == "seed");
  }
  for (const char* id : {"a0", "a1", "a2"}) {
    auto l = history.line_in(kPeer, id);
    check(l.ok() && l->has_value() && (*l)->mine);
  }
  check(lines_of(history, kOther) == other_before);
  return 0;
}
