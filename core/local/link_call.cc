/*
 * Makes engine calls for the links, outgoing or answered, and hands each back as an owned LinkCall
 * or as the engine's error unchanged.
 */
#include "core/local/link_call.h"

namespace ostrelid::lan {
namespace {

// Nothing here calls start(), so whoever receives the call has to run it.
CallResult wrap(qn::Result<qn::call::Call, qn::error::Error> made) {
  if (!made.ok()) return qn::fail(made.error());
  return std::unique_ptr<LinkCall>(std::make_unique<EngineCall>(std::move(made).value()));
}

}  // namespace

CallResult EngineCalls::dial(const qn::identity::Identity& identity, std::string_view host,
                             std::uint16_t port, const qn::identity::Fingerprint& expected) {
  return wrap(qn::call::Call::dial(identity, host, port, expected));
}

CallResult EngineCalls::answer_ex(const qn::identity::Identity& identity, std::uint16_t port,
                                  std::int32_t answer_timeout_ms) {
  return wrap(qn::call::Call::answer_ex(identity, port, answer_timeout_ms));
}

}  // namespace ostrelid::lan
