// Direct data path signals from fuzz bytes: the texts are read as chat
// envelopes and dpo, dpa and dpx act on one side's paths as the messenger
// acts on them, against scripted agents on virtual time. No crash, the
// answer bounds hold, and no line that keeps_candidate refuses reaches an
// agent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/messenger/testing/scripted_agent.h"
#include "core/local/testing/recording_roads.h"

namespace {

using namespace ostrelid::chat;
using namespace ostrelid::chat::data_path;

struct World {
  std::shared_ptr<qn::net::VirtualClock> clock = std::make_shared<qn::net::VirtualClock>();
  std::shared_ptr<testing::ScriptedAgents> agents =
      std::make_shared<testing::ScriptedAgents>(clock);
  ostrelid::session::SharedIdentity identity{qn::identity::Identity::generate().value()};
  Fingerprint peer = qn::identity::Identity::generate().value().fingerprint();
  std::shared_ptr<ostrelid::lan::testing::RecordingRoads> roads =
      std::make_shared<ostrelid::lan::testing::RecordingRoads>(clock);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  DataPaths paths(w.agents->environment());
  const std::size_t agents_before = w.agents->logs().size();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // One envelope a line.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto e = envelope::ChatEnvelope::decode(line);
    if (!e) continue;
    if (const auto* dpo = std::get_if<envelope::Dpo>(&e->value())) {
      if (paths.offer_reply(dpo->id, w.peer.hex(), dpo->ufrag) == OfferReply::New) {
        paths.answer(w.identity, w.peer, Offer{dpo->id, {dpo->ufrag, dpo->password, dpo->candidates}},
                     true, {}, [](const std::string&) { return true; }, *w.roads, nullptr);
      }
    } else if (const auto* dpa = std::get_if<envelope::Dpa>(&e->value())) {
      paths.on_answer(dpa->id, w.peer.hex(), {dpa->ufrag, dpa->password, dpa->candidates});
    } else if (const auto* dpx = std::get_if<envelope::Dpx>(&e->value())) {
      paths.on_decline(dpx->id, w.peer.hex());
    }
    if (paths.answering_count() > kMaxAnswers) std::abort();
  }
  const auto logs = w.agents->logs();
  for (std::size_t i = agents_before; i < logs.size(); ++i) {
    for (const auto& event : logs[i]->copy()) {
      if (event.rfind("add:", 0) == 0 && !keeps_candidate(std::string_view(event).substr(4))) {
        std::abort();
      }
    }
  }
  if (paths.answering_count() != 0 || paths.pending_count() != 0) std::abort();
  return 0;
}
