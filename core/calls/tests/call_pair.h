// Cores that call each other: per side the test chat stack (session,
// history, messenger, mailbox tasks) on the loopback rendezvous test server,
// a call router fed by the stack's incoming loop as the shell feeds it, and
// the calls service with the call lab as its audio. Every view, sound cue
// and call line the service emits is kept for the test to read.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/calls/service.h"
#include "core/calls/sounds.h"
#include "core/calls/tests/call_stack.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "engine/call/testing/call_lab.h"

namespace ostrelid::calls::testing {

// LabAudio: each start paces the engine call with looped speech in real
// time; dropping the handle stops the pump and keeps what was said and heard.
class LabAudio : public Audio {
 public:
  struct Recording {
    qn::call::testing::Samples said, heard;
    std::size_t real_frames = 0;
  };
  qn::Result<std::unique_ptr<MediaHandle>, std::string> start(
      const std::shared_ptr<qn::call::Call>& call, const std::string& route) override;
  bool drives_capture() const override { return true; }
  std::vector<Recording> recordings();
  int starts() const { return starts_.load(); }

 private:
  class Handle;
  std::mutex m_;
  std::vector<Recording> done_;
  std::atomic<int> starts_{0};
};

class Core {
 public:
  Core(runtime::Runtime& rt, Server& server, CallsOptions options = {});
  ~Core();

  Calls& calls() { return *calls_; }
  chat::messenger::testing::ChatStack& stack() { return *stack_; }
  std::string hex() const { return stack_->hex(); }
  const qn::identity::Fingerprint& fp() const { return stack_->fingerprint(); }
  // public_key: what offers carry as "key".
  std::string public_key();
  LabAudio& audio() { return *audio_; }
  void befriend(Core& other);
  // move_network: the default route the watcher reads next.
  void move_network(const std::string& address);

  std::vector<CallView> views();
  // phases: the phase names, repeats in a row collapsed.
  std::vector<std::string> phases();
  std::vector<SoundCue> cues();
  std::vector<CallEvent::Line> lines();
  std::vector<chat::store::CallRecord> records();
  // wait_view: until pred holds for the current view (ms of real time).
  bool wait_view(const std::function<bool(const CallView&)>& pred, int ms = 20000);
  bool wait_phase(const std::string& phase, int ms = 20000);
  bool wait_lines(std::size_t n, int ms = 20000);

 private:
  // Kept: what the service's sink and the stack's hook reach; they may
  // run after the Core is gone, from tasks the runtime still holds.
  struct Kept {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CallView> views;
    std::vector<SoundCue> cues;
    std::vector<CallEvent::Line> lines;
    std::optional<std::string> route = "10.1.0.1";
    std::weak_ptr<Calls> calls;
    std::shared_ptr<CallRouter> router = std::make_shared<CallRouter>();
  };
  static void on_signal(Kept& kept, const inbox::Incoming& item);

  qn::net::testing::TempDir dir_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  std::shared_ptr<LabAudio> audio_ = std::make_shared<LabAudio>();
  std::unique_ptr<chat::messenger::testing::ChatStack> stack_;
  std::shared_ptr<Calls> calls_;
};

// quick_options: the service's times cut for tests.
CallsOptions quick_options();

}  // namespace ostrelid::calls::testing
