// Receipt runs: delivery acknowledgements and read receipts of the peer's
// lines, computed from the store at run time so that many arrivals in a row
// give one run.
#include <span>

#include "core/chat/envelope.h"
#include "core/chat/messenger/messenger.h"

namespace ostrelid::chat::messenger {

using runtime::Task;

namespace {

// RunKey: the run's key in the receipts set for as long as it lives, so that
// an aborted run leaves neither its key nor a mark behind.
class RunKey {
 public:
  RunKey(std::shared_ptr<Messenger> owner, std::string key, std::string mark)
      : owner_(std::move(owner)), key_(std::move(key)), mark_(std::move(mark)) {}
  ~RunKey() {
    if (!owner_) return;
    auto set = owner_->lock_receipts();
    set->erase(key_);
    set->erase(mark_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;

  // done_unless_marked removes the key unless a refused run left its mark
  // meanwhile (then the mark goes and the key stays): true when removed.
  bool done_unless_marked() {
    auto set = owner_->lock_receipts();
    if (set->erase(mark_) > 0) return false;
    set->erase(key_);
    owner_.reset();
    return true;
  }

 private:
  std::shared_ptr<Messenger> owner_;
  std::string key_, mark_;
};

}  // namespace

Task<Result<void>> Messenger::receipts(Fingerprint peer, ReceiptKind kind) {
  const bool read = kind == ReceiptKind::kRead;
  const std::string hex = peer.hex();
  const std::string key = std::string(read ? "read:" : "dlv:") + hex;
  const std::string mark = "again:" + key;
  auto collect = [&]() -> Result<std::vector<std::string>> {
    auto h = history();
    auto ids = read ? h->store().unreceipted_theirs(hex) : h->store().unacknowledged_theirs(hex);
    if (!ids) return qn::fail(MessengerError::store(ids.error()));
    return std::move(*ids);
  };

  auto ids = collect();
  if (!ids) co_return qn::fail(ids.error());
  if (ids->empty()) co_return qn::Result<void, MessengerError>{};
  {
    auto set = lock_receipts();
    if (!set->insert(key).second) {
      // The running run looks again before it ends.
      set->insert(mark);
      co_return qn::Result<void, MessengerError>{};
    }
  }
  RunKey guard(shared_from_this(), key, mark);
  std::optional<MessengerError> failed;
  for (;;) {
    for (std::size_t at = 0; at < ids->size() && !failed; at += kReceiptChunk) {
      const std::size_t end = std::min(ids->size(), at + kReceiptChunk);
      std::vector<std::string> chunk(ids->begin() + at, ids->begin() + end);
      const std::string text =
          read ? envelope::ChatEnvelope(envelope::Read{chunk}).encode()
               : envelope::ChatEnvelope(envelope::Dlv{chunk}).encode();
      std::vector<std::string> texts{text};
      auto sent = co_await send(peer, std::move(texts), false, Wait::kFollowUp);
      if (!sent || *sent == 0) continue;  // a later run sends it again
      auto marked = co_await mark_delivered(hex, std::move(chunk), read);
      if (!marked) failed = marked.error();
    }
    if (failed || guard.done_unless_marked()) break;
    ids = collect();
    if (!ids) {
      failed = ids.error();
      break;
    }
  }
  if (failed) co_return qn::fail(*failed);
  co_return qn::Result<void, MessengerError>{};
}

Task<Result<void>> Messenger::send_delivery_acks(Fingerprint peer) {
  co_return co_await receipts(peer, ReceiptKind::kDelivered);
}

Task<void> Messenger::ack_again(Fingerprint peer, std::string id) {
  envelope::Dlv dlv;
  dlv.ids.push_back(std::move(id));
  std::vector<std::string> texts{envelope::ChatEnvelope(std::move(dlv)).encode()};
  (void)co_await send(peer, std::move(texts), false, Wait::kFollowUp);
}

}  // namespace ostrelid::chat::messenger
