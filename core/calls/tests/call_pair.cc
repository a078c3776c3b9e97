/*
 * Runs a whole calls service per side for tests and records what it emits. Signals from the
 * stack's incoming loop go through on_signal to the router, and offers, glares and withdrawals go
 * on to the service; its events come back through the sink into Kept, where the mutex guards them
 * and the condition variable wakes waiters. Audio comes from LabAudio, which files a recording
 * when a media handle is dropped. Both callbacks hold Kept by shared pointer and never the Core
 * itself.
 */
#include "core/calls/tests/call_pair.h"

#include <gtest/gtest.h>

#include "engine/net/testing/test_helpers.h"

namespace ostrelid::calls::testing {

using namespace std::chrono_literals;
using qn::call::testing::AudioSide;
using qn::call::testing::RealTimePump;

class LabAudio::Handle : public MediaHandle {
 public:
  // Wide audio is switched on before the pump exists, because both callbacks move frames of
  // kWideFrameSamples. They hold the call by shared pointer, so it lives as long as this handle's
  // side.
  Handle(LabAudio& owner, const std::shared_ptr<qn::call::Call>& call) : owner_(owner) {
    call->set_wide_audio(true);
    side_ = std::make_unique<AudioSide>(
        qn::call::testing::speech_16k(),
        [call](const std::int16_t* f) {
          call->submit_capture_wide(std::span<const std::int16_t, qn::call::kWideFrameSamples>(
              f, qn::call::kWideFrameSamples));
        },
        [call](std::int16_t* f) {
          return call->fill_playback_wide(
              std::span<std::int16_t, qn::call::kWideFrameSamples>(f, qn::call::kWideFrameSamples));
        });
    pump_ = std::make_unique<RealTimePump>(std::vector<AudioSide*>{side_.get()});
  }
  // The pump is stopped and destroyed before the samples are read, so no callback is still adding
  // to them. A recording thus appears in recordings() only once its handle is gone, and the
  // LabAudio must outlive the handle.
  ~Handle() override {
    pump_->stop();
    pump_.reset();
    std::lock_guard lock(owner_.m_);
    owner_.done_.push_back({side_->captured(), side_->played(), side_->frames_played()});
  }

 private:
  LabAudio& owner_;
  std::unique_ptr<AudioSide> side_;
  std::unique_ptr<RealTimePump> pump_;
};

qn::Result<std::unique_ptr<MediaHandle>, std::string> LabAudio::start(
    const std::shared_ptr<qn::call::Call>& call, const std::string&) {
  ++starts_;
  return std::unique_ptr<MediaHandle>(std::make_unique<Handle>(*this, call));
}

std::vector<LabAudio::Recording> LabAudio::recordings() {
  std::lock_guard lock(m_);
  return done_;
}

std::string Core::public_key() {
  return stack_->shared_session()->identity()->with(
      [](const qn::identity::Identity& id) { return id.public_key(); });
}

// Waits stay ordered as they shrink: the waiting side's handshake gets 11 s against the dialer's
// 10 s, and the first redial goes out at once, the next ones after 500 ms and 1 s.
CallsOptions quick_options() {
  CallsOptions o;
  o.timings.gather = 1500ms;
  o.ring = 20s;
  o.redial_waits = {0ms, 500ms, 1000ms};
  o.await_redial = 8s;
  o.dial_handshake = 10s;
  o.wait_handshake = 11s;
  o.monitor = 50ms;
  o.watcher = 100ms;
  return o;
}

Core::Core(runtime::Runtime& rt, Server& server, CallsOptions options) {
  chat::messenger::testing::ChatStackOptions so;
  so.servers = {server.entry()};
  so.on_signal = [kept = kept_](const inbox::Incoming& item) { on_signal(*kept, item); };
  stack_ = chat::messenger::testing::ChatStack::open(rt, dir_.path(), std::move(so));
  EXPECT_TRUE(stack_);
  options.default_route = [kept = kept_] {
    std::lock_guard lock(kept->m);
    return kept->route;
  };
  auto& m = stack_->messenger();
  calls_ = Calls::make(stack_->shared_session()->identity(), stack_->shared_session(),
                       stack_->shared_messenger(), m.endpoints(), m.clients(), kept_->router, rt,
                       audio_, [kept = kept_](CallEvent event) {
                         std::lock_guard lock(kept->m);
                         if (auto* v = std::get_if<CallEvent::View>(&event.value)) {
                           // With nothing recorded yet, the previous view counts as Idle, so a
                           // first view of Ringing yields Ring. One cue is pushed per view, which
                           // keeps cues and views aligned by index.
                           const CallView before = kept->views.empty()
                                                       ? CallView{CallView::Idle{}}
                                                       : kept->views.back();
                           kept->cues.push_back(sounds::cue(before, v->view, true, true));
                           kept->views.push_back(v->view);
                         } else {
                           kept->lines.push_back(std::get<CallEvent::Line>(event.value));
                         }
                         kept->cv.notify_all();
                       },
                       std::move(options));
  {
    // Filled in only now because the sink had to exist before the service. The pointer is weak
    // since the service's sink already holds Kept; a strong one would keep both alive for good.
    std::lock_guard lock(kept_->m);
    kept_->calls = calls_;
  }
  calls_->watch_network();
}

Core::~Core() {
  // Hang up while the stack still stands, as the service was built from its session, messenger and
  // endpoints.
  calls_->hangup();
  stack_.reset();
}

// Signals that arrive before the service is stored, or after it is gone, are dropped unrouted. The
// lock covers only the copy of the pointer: the sink takes the same mutex, so a view emitted from
// inside offered() would otherwise deadlock.
void Core::on_signal(Kept& kept, const inbox::Incoming& item) {
  std::shared_ptr<Calls> calls;
  {
    std::lock_guard lock(kept.m);
    calls = kept.calls.lock();
  }
  if (!calls) return;
  RouteOutcome out = kept.router->route(item.message, item.server, item.age_ms, system_wall_ms());
  if (auto* o = std::get_if<RouteOutcome::Offered>(&out.value)) {
    calls->offered(o->pending);
  } else if (auto* g = std::get_if<RouteOutcome::Glare>(&out.value)) {
    calls->glare(g->pending);
  } else if (auto* w = std::get_if<RouteOutcome::Withdrawn>(&out.value)) {
    calls->withdrawn(w->from, w->call);
  }
}

void Core::befriend(Core& other) {
  ASSERT_TRUE(stack_->session().add_contact(other.hex(), "friend").ok());
}

void Core::move_network(const std::string& address) {
  std::lock_guard lock(kept_->m);
  kept_->route = address;
}

std::vector<CallView> Core::views() {
  std::lock_guard lock(kept_->m);
  return kept_->views;
}

std::vector<std::string> Core::phases() {
  std::vector<std::string> out;
  for (const CallView& v : views()) {
    // Only neighbours collapse: A, A, B, A gives A, B, A.
    if (out.empty() || out.back() != v.name()) out.emplace_back(v.name());
  }
  return out;
}

std::vector<SoundCue> Core::cues() {
  std::lock_guard lock(kept_->m);
  return kept_->cues;
}

std::vector<CallEvent::Line> Core::lines() {
  std::lock_guard lock(kept_->m);
  return kept_->lines;
}

std::vector<chat::store::CallRecord> Core::records() {
  auto history = stack_->messenger().history();
  auto loaded = history->store().load_calls();
  // A failed load looks the same as an empty history to the caller.
  return loaded.ok() ? loaded.value() : std::vector<chat::store::CallRecord>{};
}

bool Core::wait_view(const std::function<bool(const CallView&)>& pred, int ms) {
  // Polls the service's current view, so a view that comes and goes between two polls can be
  // missed; views() still has it.
  return qn::net::testing::wait_for([&] { return pred(calls_->view()); }, ms);
}

bool Core::wait_phase(const std::string& phase, int ms) {
  return wait_view([&](const CallView& v) { return v.name() == phase; }, ms);
}

// n counts from the start of the Core, not from this call, so lines already there satisfy it at
// once.
bool Core::wait_lines(std::size_t n, int ms) {
  std::unique_lock lock(kept_->m);
  return kept_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return kept_->lines.size() >= n; });
}

}  // namespace ostrelid::calls::testing
