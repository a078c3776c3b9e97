// The ringtone and sound-preview commands of the settings screen: a music
// file of the user's kept as the ring, and previews of the call sounds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/commands/router.h"
#include "engine/base/result.h"

namespace ostrelid::commands {

struct RingtoneFailure {
  enum class Kind : std::uint8_t { NotMusic, TooBig, CannotPlay, TooShort, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string text;  // for Unavailable
};

nlohmann::ordered_json failure_json(const RingtoneFailure& failure);

inline constexpr std::size_t kMaxRingtoneBytes = 41943040;

// percent_decode turns "%" and two hexadecimal digits into that byte and
// keeps everything else; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// music_name answers the name a music file is kept under: the last part of
// the path, a known music extension lower-cased, the stem's odd characters
// as "_", at most 80 characters and short enough for a file name with its
// trial prefix; "ringtone" for a stem of nothing but "_".
std::optional<std::string> music_name(std::string_view name);

// keep_music writes bytes as the trial file of folder, tries it, and on
// success makes it the folder's only file, named kept.
qn::Result<std::string, RingtoneFailure> keep_music(const std::string& folder,
                                                    const std::string& kept,
                                                    std::span<const std::uint8_t> bytes);

void ringtone_set(AppHandle& app, const Call& call, const Responder& respond);
void sound_preview(AppHandle& app, std::string_view which, const Responder& respond);
void sound_preview_stop(AppHandle& app, const Responder& respond);

}  // namespace ostrelid::commands
