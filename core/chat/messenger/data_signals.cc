// The messenger's two entry points to direct data paths.
#include <utility>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/messenger/messenger.h"
#include "core/local/road_links.h"

namespace ostrelid::chat::messenger {
namespace {

namespace env = envelope;

// Parameters are taken by value because the coroutine may still run after the caller has returned.
// self keeps the messenger alive until the send is over, and its result is dropped.
runtime::Task<void> send_quietly(std::shared_ptr<Messenger> self, Fingerprint peer,
                                 std::string text) {
  std::vector<std::string> texts{std::move(text)};
  (void)co_await self->send(std::move(peer), std::move(texts), false);
}

// blocking_sender: a send_signal for a blocking thread that blocks on the
// messenger's send of the one text, with alert set.
data_path::SendSignal blocking_sender(std::weak_ptr<Messenger> weak, Fingerprint peer) {
  return [weak = std::move(weak), peer](const std::string& text) {
    // Holding only a weak reference, a path that lives long does not keep the messenger alive.
    // Once it is gone, sends report failure and the path gives up.
    auto self = weak.lock();
    if (!self) return false;
    std::vector<std::string> texts{text};
    try {
      auto sent = self->runtime().block_on(self->send(peer, std::move(texts), true));
      // An ok result with a count of 0 is treated as not sent.
      return sent.ok() && sent.value() >= 1;
    } catch (const runtime::Stopped&) {
      return false;  // the program is going; the path ends with it
    }
  };
}

}  // namespace

roads::SharedCall Messenger::open_data_path(const Fingerprint& peer, const std::string& id) {
  if (!direct_data()) return nullptr;
  // Blocks through gathering, the wait for the answer, the checks and the call's start. The empty
  // server list makes agent() use the built-in STUN servers.
  auto call = data_paths_->open(*identity_, peer, id, roads_->in_call(), {},
                                blocking_sender(weak_from_this(), peer));
  return call ? call->engine() : nullptr;
}

void Messenger::data_signals(const Fingerprint& peer,
                             const std::vector<env::ChatEnvelope>& envelopes, bool is_contact) {
  const std::string hex = peer.hex();
  for (const auto& e : envelopes) {
    if (const auto* dpo = std::get_if<env::Dpo>(&e.value())) {
      const bool in_call = roads_->in_call();
      const auto reply = data_paths_->offer_reply(dpo->id, hex, dpo->ufrag);
      // A stranger is answered only while the live call is with that very
      // peer, not during a call with someone else.
      const bool with_peer =
          std::holds_alternative<roads::Road::Call>(roads_->to(hex).value) && in_call;
      // An offer that fails this test gets a dpx further down, so the opening side need not wait
      // for its time-out.
      if ((is_contact || with_peer) && direct_data() && reply != data_path::OfferReply::Conflict) {
        // The same offer is already being answered. A dpx now could reach the waiting open first
        // and end it.
        if (reply == data_path::OfferReply::Repeat) continue;
        data_path::Offer offer{dpo->id, {dpo->ufrag, dpo->password, dpo->candidates}};
        std::shared_ptr<const SessionTexts> texts;
        {
          // The pointer is copied under the lock and used without it, so the path keeps the
          // callback that was set when its offer came.
          std::lock_guard lock(session_texts_m_);
          texts = on_session_texts_;
        }
        // The job may outlive this messenger, so it shares ownership of what answer takes by
        // reference instead of capturing this.
        auto paths = data_paths_;
        auto identity = identity_;
        auto road_links = std::make_shared<lan::RoadLinks>(roads_);
        auto send_signal = blocking_sender(weak_from_this(), peer);
        auto job = [paths, identity, road_links, send_signal, texts, peer, offer, in_call] {
          paths->answer(*identity, peer, offer, in_call, {}, send_signal, *road_links,
                        [texts](const Fingerprint& from, std::vector<std::string> got) {
                          if (texts && *texts) (*texts)(from, std::move(got));
                        });
        };
        // The lambda captures nothing and takes the job as a parameter, which lives in the
        // coroutine frame. Captures would die with the temporary lambda at the end of this
        // statement, while the task may still be running.
        rt_.spawn([](runtime::Runtime& rt, decltype(job) run) -> runtime::Task<void> {
          co_await rt.blocking(std::move(run));
        }(rt_, std::move(job)));
        continue;
      }
      rt_.spawn(send_quietly(shared_from_this(), peer,
                             env::ChatEnvelope(env::Dpx{dpo->id}).encode()));
    } else if (const auto* dpa = std::get_if<env::Dpa>(&e.value())) {
      data_paths_->on_answer(dpa->id, hex, {dpa->ufrag, dpa->password, dpa->candidates});
    } else if (const auto* dpx = std::get_if<env::Dpx>(&e.value())) {
      data_paths_->on_decline(dpx->id, hex);
    }
  }
}

}  // namespace ostrelid::chat::messenger
