// Mailbox items into a history over an in-memory database, as the
// messenger takes them in: the receiver's check, then incoming processing
// under the sender's conversation. Each input item is an opened signalling
// text; items are separated by a line that holds only "%". It must never
// crash, an item the check refuses must leave the history as it was, and
// what is applied lands only in the verified sender's conversation.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chat/history.h"
#include "core/chat/incoming.h"
#include "core/chat/messenger/receive.h"
#include "fuzz/fixed_receiver.h"

namespace {

namespace chat = ostrelid::chat;
using qn::identity::Fingerprint;
using qn::identity::Identity;

void check(bool ok) {
  if (!ok) std::abort();
}

const Identity& receiver() { return ostrelid::fuzz::fixed_receiver(); }

std::size_t total_lines(chat::history::History& h) {
  auto all = h.store().load_all();
  check(all.ok());
  return all->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = chat::store::ChatStore::open("file::memory:");
  check(store.ok());
  auto history = chat::history::History::make(std::move(*store), {});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 16 && !input.empty(); ++n) {
    const std::size_t cut = input.find("\n%\n");
    const std::string_view item = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 3);
    auto message = ostrelid::signal::SignalMessage::decode(item);
    if (!message) continue;
    const std::size_t before = total_lines(history);
    auto seen = chat::receive::verified(receiver(), *message);
    if (!seen) {
      check(total_lines(history) == before);
      continue;
    }
    auto sender = Fingerprint::parse(seen->from);
    check(sender.ok());
    auto applied = chat::incoming::apply_with(history, nullptr, sender->hex(), seen->body, false,
                                              true, 1766000000000);
    if (!applied.ok()) continue;
    for (const auto& line : applied->changed) {
      auto in = history.line_in(sender->hex(), line.id);
      check(in.ok() && in->has_value());
    }
  }
  return 0;
}
