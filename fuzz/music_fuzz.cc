// Music decoding on arbitrary bytes, with the same container and codec
// lists as a kept ringtone: never a crash, never more than a minute at the
// highest accepted rate held, and a clip only of samples within [-1, 1].
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "desktop/media/tones.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelid::media::tones;
  if (size == 0) return 0;
  // The first byte picks the name's extension, as the probe's hint.
  constexpr std::string_view hints[] = {"mp3", "m4a", "aac", "mp4", "wav", "ogg", "oga", "flac", ""};
  const auto hint = hints[data[0] % std::size(hints)];
  std::uint64_t most = 0;
  const auto clip = decode_music_bytes(std::span(data + 1, size - 1), hint, 16000, &most);
  if (most > std::uint64_t(kMusicSeconds) * kMaxMusicRate) std::abort();
  if (!clip) return 0;
  if (clip->rate != 16000 || !clip->looping) std::abort();
  if (clip->samples.size() > std::size_t(kMusicSeconds) * 16000) std::abort();
  for (float s : clip->samples)
    if (!(std::fabs(s) <= 1.0f)) std::abort();
  return 0;
}
