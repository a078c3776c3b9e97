// The own identity, shared by everyone who signs, opens, dials or answers
// with it. Header only: it needs nothing but the engine wrapper.
#pragma once

#include <mutex>
#include <utility>

#include "engine_binding/identity.h"

namespace ostrelid::session {

// SharedIdentity: the own identity behind the mutex that the session, the
// mailbox tasks and the messaging and calls services share. It is held for
// one signature, one opened payload or one dial, never across a network wait.
class SharedIdentity {
 public:
  explicit SharedIdentity(qn::identity::Identity identity) : identity_(std::move(identity)) {}

  template <typename F>
  auto with(F&& use) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(identity_);
  }

 private:
  mutable std::mutex mutex_;
  const qn::identity::Identity identity_;
};

}  // namespace ostrelid::session
