/*
 * Picks the sound for a move between two call views. The next view decides the branch; the
 * previous one tells a fresh change from a repeat, and a call that had got through from one still
 * being placed. Nothing is stored between calls, so the caller must pass the view it really had
 * before.
 */
#include "core/calls/sounds.h"

#include <array>

namespace ostrelid::calls::sounds {
namespace {

bool failed_attempt(std::string_view why) {
  static constexpr std::array<std::string_view, 7> kFails = {
      "No answer",      "Call failed",      "Call declined",      "No connection",
      "They were busy", "Couldn't connect", "Couldn't reach them"};
  for (const auto f : kFails) {
    // The whole text must match, case included; a reworded reason gets the end tone instead.
    if (why == f) return true;
  }
  return false;
}

}  // namespace

SoundCue cue(const CallView& previous, const CallView& next, bool ringback, bool end_tone) {
  if (next.is<CallView::Idle>()) {
    // Stop here would cut off the tone that Ended has just started.
    return previous.is<CallView::Ended>() ? SoundCue::Keep : SoundCue::Stop;
  }
  if (const auto* calling = next.as<CallView::Calling>()) {
    if (calling->progress != "ringing") return SoundCue::Stop;
    const auto* before = previous.as<CallView::Calling>();
    if (before && before->progress == "ringing") return SoundCue::Keep;
    return ringback ? SoundCue::Ringback : SoundCue::Stop;
  }
  if (next.is<CallView::Ringing>()) {
    return previous.is<CallView::Ringing>() ? SoundCue::Keep : SoundCue::Ring;
  }
  if (const auto* ended = next.as<CallView::Ended>()) {
    if (!end_tone) return SoundCue::Stop;
    if (previous.is<CallView::Connecting>() || previous.is<CallView::Active>() ||
        previous.is<CallView::Reconnecting>()) {
      return SoundCue::EndTone;
    }
    if (previous.is<CallView::Calling>()) {
      return failed_attempt(ended->why) ? SoundCue::FailTone : SoundCue::EndTone;
    }
    // A call that ends from Ringing lands here: the ring stops and no tone follows.
    return SoundCue::Stop;
  }
  return SoundCue::Stop;
}

}  // namespace ostrelid::calls::sounds
