// A stand-in for the outgoing carrier in tests: restage gives the transfer
// a test staged for an id (nothing for any other id), probe_of is the real
// one, and every call is written down. Thread-safe behind one lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/chat/transfer_out_ops.h"

namespace ostrelid::chat::transfer_out {

class RecordingTransferOut final : public TransferOut {
 public:
  std::optional<Staged> restage(const qn::identity::Fingerprint& peer,
                                std::string_view id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("restage " + peer.hex().substr(0, 8) + " " + std::string(id));
    const auto it = staged_.find(std::string(id));
    if (it == staged_.end()) return std::nullopt;
    return it->second;
  }

  envelope::ChatEnvelope probe_of(const envelope::ChatEnvelope& e) override {
    std::lock_guard lock(mu_);
    std::string id;
    std::visit(
        [&](const auto& kind) {
          if constexpr (requires { kind.id; }) id = kind.id;
        },
        e.value());
    calls_.push_back("probe " + std::string(e.word()) + " " + id);
    return transfer_out::probe_of(e);
  }

  // Test controls.
  // stage_as: what restage gives for the staged transfer's id from now on.
  void stage_as(Staged staged) {
    std::lock_guard lock(mu_);
    std::string id = staged.id;
    staged_.insert_or_assign(std::move(id), std::move(staged));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Staged> staged_;
  std::vector<std::string> calls_;
};

}  // namespace ostrelid::chat::transfer_out
