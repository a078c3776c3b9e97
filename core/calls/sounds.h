// The sound that goes with a change of the call view.
#pragma once

#include <cstdint>

#include "core/calls/view.h"

namespace ostrelid::calls::sounds {

enum class SoundCue : std::uint8_t { Ring = 0, Ringback = 1, EndTone = 2, FailTone = 3, Stop = 4, Keep = 5 };

// cue: what to play when the view goes from previous to next; Keep leaves
// whatever plays alone.
SoundCue cue(const CallView& previous, const CallView& next, bool ringback, bool end_tone);

}  // namespace ostrelid::calls::sounds

namespace ostrelid::calls {
using sounds::SoundCue;
}
