/*
 * Turns changes of the call view and direct commands into sounds, played one at a time on a single
 * thread. on_view works out a cue and hands it to send, which queues it; play_loop takes commands
 * through next, and play builds a player from the settings of that moment. The player and the
 * preview deadline are locals of play_loop, so they need no lock. Destroying CallSounds closes the
 * queue, lets commands already queued be handled and joins the thread, so app and a clock or host
 * given in Options must last until then.
 */
#include "desktop/sounds.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "core/settings/settings.h"
#include "desktop/commands/settings.h"
#include "desktop/crash.h"

namespace ostrelid::sounds {

namespace tones = media::tones;

namespace {

constexpr std::uint64_t kIdleWaitMs = 3600ull * 1000;
// While a preview runs on another clock than the real one, its deadline is
// checked at least this often.
constexpr std::uint64_t kDeadlinePollMs = 20;

}  // namespace

std::string_view debug_name(Sound sound) {
  switch (sound) {
    case Sound::Ring:
      return "Ring";
    case Sound::Ringback:
      return "Ringback";
    case Sound::Ended:
      return "Ended";
    case Sound::Busy:
      return "Busy";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "Ring";
}

qn::Result<std::shared_ptr<CallSounds>, std::string> CallSounds::start(commands::AppHandle& app,
                                                                      Options options) {
  std::shared_ptr<CallSounds> sounds(new CallSounds());
  try {
    // The thread gets a raw pointer: a shared_ptr would keep the object alive from inside its own
    // thread, and the destructor that ends the loop would not run.
    sounds->thread_ = std::thread([raw = sounds.get(), &app, options] {
      pthread_setname_np(pthread_self(), "call-sounds");
      raw->play_loop(app, options);
    });
  } catch (const std::system_error& e) {
    return qn::fail(std::string(e.what()));
  }
  return sounds;
}

CallSounds::~CallSounds() {
  {
    std::lock_guard lock(sender_mutex_);
    // Set under the mutex so that the change cannot fall between next's check of closed_ and its
    // going to sleep, where the notify would be missed.
    closed_ = true;
  }
  arrived_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CallSounds::send(Tag tag, Sound sound) {
  {
    std::lock_guard lock(sender_mutex_);
    if (closed_) return;
    queue_.push_back(Command{tag, sound});
  }
  arrived_.notify_one();
}

void CallSounds::on_view(const calls::CallView& view, const settings::Settings& settings) {
  calls::SoundCue cue;
  {
    // Each cue compares with the view delivered just before it.
    std::lock_guard lock(previous_mutex_);
    cue = calls::sounds::cue(previous_, view, settings.ringback, settings.end_tone);
    previous_ = view;
  }
  switch (cue) {
    case calls::SoundCue::Ring:
      send(Tag::Play, Sound::Ring);
      break;
    case calls::SoundCue::Ringback:
      send(Tag::Play, Sound::Ringback);
      break;
    case calls::SoundCue::EndTone:
      send(Tag::Play, Sound::Ended);
      break;
    case calls::SoundCue::FailTone:
      send(Tag::Play, Sound::Busy);
      break;
    case calls::SoundCue::Stop:
      send(Tag::Stop);
      break;
    // Nothing is queued, so whatever is playing goes on.
    case calls::SoundCue::Keep:
      break;
  }
}

bool CallSounds::quiet() const {
  std::lock_guard lock(previous_mutex_);
  return previous_.is<calls::CallView::Idle>() || previous_.is<calls::CallView::Ended>();
}

std::optional<Command> CallSounds::next(qn::net::Clock& clock,
                                        std::optional<std::uint64_t> deadline_ms, bool& closed) {
  const bool real = &clock == &qn::net::engine_clock();
  std::unique_lock lock(sender_mutex_);
  for (;;) {
    // The queue is looked at before closed_ and the deadline, so commands sent before closing are
    // still handed out, and a waiting command wins over a preview that has just run out.
    if (!queue_.empty()) {
      Command command = queue_.front();
      queue_.pop_front();
      return command;
    }
    if (closed_) {
      closed = true;
      return std::nullopt;
    }
    std::uint64_t wait = kIdleWaitMs;
    if (deadline_ms) {
      const std::uint64_t now = clock.now_ms();
      if (now >= *deadline_ms) return std::nullopt;
      wait = *deadline_ms - now;
      // wait_for sleeps in real time, which says nothing about another clock. With 12000 ms left
      // on such a clock the thread sleeps at most 20 ms, then goes round and reads the clock
      // again.
      if (!real) wait = std::min(wait, kDeadlinePollMs);
    }
    const bool woken = arrived_.wait_for(lock, std::chrono::milliseconds(wait),
                                         [&] { return !queue_.empty() || closed_; });
    if (!woken && !deadline_ms) return std::nullopt;  // an idle hour
  }
}

void CallSounds::play_loop(commands::AppHandle& app, Options options) {
  qn::net::Clock& clock = options.clock ? *options.clock : qn::net::engine_clock();
  media::device::Host& host = options.host ? *options.host : media::device::default_host();
  std::optional<tones::Player> player;
  std::optional<std::uint64_t> deadline;
  for (;;) {
    bool closed = false;
    const auto command = next(clock, deadline, closed);
    if (closed) break;
    if (!command) {
      // next gives no command either when a preview has run out or after an idle hour; a set
      // deadline tells the two apart, and the idle case just waits again.
      if (deadline) {
        player.reset();  // the preview's time is up
        deadline.reset();
      }
      continue;
    }
    switch (command->tag) {
      case Tag::Play:
      case Tag::Preview:
        player.reset();  // the old sound stops before the new one starts
        player = play(app, command->sound, host);
        deadline.reset();
        // Counted from after play returns, so the time spent starting the sound is not taken from
        // the preview: a clock at 5000 then gives a deadline of 17000.
        if (command->tag == Tag::Preview) deadline = clock.now_ms() + kPreviewMs;
        break;
      case Tag::StopPreview:
        // A deadline is set only while a preview is the latest sound, so closing a preview cannot
        // silence a call's ring that has replaced it.
        if (deadline) {
          player.reset();
          deadline.reset();
        }
        break;
      case Tag::Stop:
        player.reset();
        deadline.reset();
        break;
    }
    // Counted after the command has taken effect, so whoever waits on served() sees its result;
    // expired waits are not counted.
    ++served_;
  }
  player.reset();
}

std::optional<std::string> ring_file(const std::string& data_dir, const std::string& ringtone,
                                     const std::optional<std::string>& ringtone_file) {
  if (ringtone != "custom" || !ringtone_file) return std::nullopt;
  // The name comes from the page: only one plain name inside the folder.
  const std::string& name = *ringtone_file;
  // A NUL must be refused because c_str() ends there: "a.ogg", a NUL and "x" would have lstat
  // check "a.ogg" while the returned path holds the longer name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  const std::string path = data_dir + "/ringtone/" + name;
  struct stat st {};
  // lstat describes a link itself, not its target, so a link fails the regular file test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

tones::ClipFactory make_ring(std::optional<std::string> file, tones::Tone tone) {
  // The clip is made when the factory is called with a rate, so file and tone are captured by
  // value to outlive this call.
  return [file = std::move(file), tone](std::uint32_t rate) -> tones::Result<tones::Clip> {
    if (!file) return tones::ringtone(tone, rate);
    // decode_music opens without following a link.
    auto clip = tones::decode_music(*file, rate);
    if (!clip) return tones::ringtone(tones::Tone::Classic, rate);
    return std::move(clip).value();
  };
}

std::optional<tones::Player> play(commands::AppHandle& app, Sound sound,
                                  media::device::Host& host) {
  const auto state = app.states().get<commands::SettingsState>();
  const auto settings = state ? state->current() : settings::Settings::defaults();
  std::string error;
  const auto dir = app.data_dir(error);
  if (!dir) return std::nullopt;

  tones::ClipFactory factory;
  std::optional<std::string> output = settings.speaker;
  // These values, with the speaker output above, serve the ringback, end and busy tones; Ring
  // replaces all three with its own settings.
  std::uint8_t volume = 100;
  bool louder = false;
  switch (sound) {
    case Sound::Ringback:
      factory = [](std::uint32_t rate) -> tones::Result<tones::Clip> { return tones::ringback(rate); };
      break;
    case Sound::Ended:
      factory = [](std::uint32_t rate) -> tones::Result<tones::Clip> { return tones::ended(rate); };
      break;
    case Sound::Busy:
      factory = [](std::uint32_t rate) -> tones::Result<tones::Clip> { return tones::busy(rate); };
      break;
    case Sound::Ring: {
      auto file = ring_file(*dir, settings.ringtone, settings.ringtone_file);
      const auto tone = tones::tone_from_id(settings.ringtone).value_or(tones::Tone::Classic);
      factory = make_ring(std::move(file), tone);
      output = settings.ring_output;
      volume = settings.ring_volume();
      louder = settings.ring_louder;
      break;
    }
  }
  auto player = tones::Player::start(host, std::move(factory), output, volume, louder);
  // A failed start leaves play_loop without a player but still running, so the next command is
  // handled as usual.
  if (!player) {
    crash::note("call sound " + std::string(debug_name(sound)) +
                " did not play: " + player.error());
    return std::nullopt;
  }
  return std::move(player).value();
}

}  // namespace ostrelid::sounds
