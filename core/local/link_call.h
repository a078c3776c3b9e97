// The engine call as the direct local links use it, behind a small seam so
// that the links' timing runs on virtual time against a scripted call in
// tests. EngineCalls is the real thing: engine calls over UDP.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/shared_identity.h"
#include "engine/base/result.h"
#include "engine_binding/call.h"
#include "engine_binding/error.h"
#include "engine_binding/identity.h"

namespace ostrelid::lan {

using session::SharedIdentity;

class LinkCall {
 public:
  virtual ~LinkCall() = default;
  // start runs the call (handshake, then the loop) on a thread of its own.
  virtual void start() = 0;
  virtual qn::call::CallState state() const = 0;
  virtual void hangup() const = 0;
  virtual qn::call::Counters counters() const = 0;
  // next_text takes the next text that arrived, nothing when none waits.
  virtual std::optional<std::string> next_text() const = 0;
  // peer is the fingerprint the peer proved, nothing before the handshake.
  virtual std::optional<qn::identity::Fingerprint> peer() const = 0;
  // engine is the engine call under this one, the same object each time
  // (what senders and the road table hold); null for a call without one.
  virtual std::shared_ptr<qn::call::Call> engine() const = 0;
};

using CallResult = qn::Result<std::unique_ptr<LinkCall>, qn::error::Error>;

// CallMaker places and answers calls; the caller holds the identity's mutex.
class CallMaker {
 public:
  virtual ~CallMaker() = default;
  virtual CallResult dial(const qn::identity::Identity& identity, std::string_view host,
                          std::uint16_t port, const qn::identity::Fingerprint& expected) = 0;
  virtual CallResult answer_ex(const qn::identity::Identity& identity, std::uint16_t port,
                               std::int32_t answer_timeout_ms) = 0;
};

class EngineCall final : public LinkCall {
 public:
  explicit EngineCall(qn::call::Call call)
      : call_(std::make_shared<qn::call::Call>(std::move(call))) {}

  void start() override { call_->start(); }
  qn::call::CallState state() const override { return call_->state(); }
  void hangup() const override { call_->hangup(); }
  qn::call::Counters counters() const override { return call_->counters(); }
  std::optional<std::string> next_text() const override { return call_->next_text(); }
  std::optional<qn::identity::Fingerprint> peer() const override { return call_->peer(); }
  std::shared_ptr<qn::call::Call> engine() const override { return call_; }

 private:
  std::shared_ptr<qn::call::Call> call_;
};

class EngineCalls final : public CallMaker {
 public:
  CallResult dial(const qn::identity::Identity& identity, std::string_view host, std::uint16_t port,
                  const qn::identity::Fingerprint& expected) override;
  CallResult answer_ex(const qn::identity::Identity& identity, std::uint16_t port,
                       std::int32_t answer_timeout_ms) override;
};

}  // namespace ostrelid::lan
