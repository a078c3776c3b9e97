/*
 * Stores a sound file sent by the user as the custom ringtone, and starts and stops previews of
 * the call sounds. ringtone_set decodes and cleans the name, checks the size and then hands the
 * bytes to the pool, where keep_music writes them under a trial name, tries to decode them and
 * only then replaces the earlier ringtone. After that the settings are read, changed and stored,
 * and once that has worked the change is emitted and answered. The previews only send tags to the
 * shared CallSounds state.
 */
#include "desktop/commands/ringtone.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/chat/envelope_text.h"
#include "core/files/folders.h"
#include "core/runtime/blocking_pool.h"
#include "desktop/commands/settings.h"
#include "desktop/media/tones.h"
#include "desktop/sounds.h"

namespace ostrelid::commands {

namespace {

using ojson = nlohmann::ordered_json;
constexpr std::string_view kTrial = ".trial-";
// Two limits hold together: this one counts characters of the stem, kNameBytes counts bytes of the
// whole file name. Whichever is reached first cuts the stem.
constexpr std::size_t kStemCharacters = 80;
constexpr std::size_t kNameBytes = 255;

// One pool for this file, made at its first use.
runtime::BlockingPool& pool() {
  static runtime::BlockingPool blocking;
  return blocking;
}

RingtoneFailure unavailable(std::string text) {
  return RingtoneFailure{RingtoneFailure::Kind::Unavailable, std::move(text)};
}

RingtoneFailure failure(RingtoneFailure::Kind kind) { return RingtoneFailure{kind, {}}; }

// Compares exactly, so the caller lowers the case first.
bool music_extension(std::string_view ext) {
  for (std::string_view known : {"mp3", "m4a", "aac", "mp4", "wav", "ogg", "oga", "flac"})
    if (ext == known) return true;
  return false;
}

bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The text's characters with their byte spans.
struct Character {
  UChar32 c;
  std::size_t begin, end;
};

// Splits UTF-8 into code points. U8_NEXT moves i forward and gives a negative value for malformed
// bytes; those become U+FFFD but keep their span, so the spans still cover the text without gaps.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    out.push_back({c < 0 ? 0xFFFD : c, std::size_t(begin), std::size_t(i)});
  }
  return out;
}

// Cuts Unicode white space at both ends and returns a view into the given text, which must outlive
// the result.
std::string_view trim(std::string_view text) {
  const auto chars = characters(text);
  std::size_t first = 0, last = chars.size();
  while (first < last && u_isUWhiteSpace(chars[first].c)) ++first;
  while (last > first && u_isUWhiteSpace(chars[last - 1].c)) --last;
  if (first == last) return {};
  return text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin);
}

std::string sys_text(int err) { return std::strerror(err); }

}  // namespace

ojson failure_json(const RingtoneFailure& f) {
  switch (f.kind) {
    case RingtoneFailure::Kind::NotMusic:
      return failure_record("NotMusic");
    case RingtoneFailure::Kind::TooBig:
      return failure_record("TooBig");
    case RingtoneFailure::Kind::CannotPlay:
      return failure_record("CannotPlay");
    case RingtoneFailure::Kind::TooShort:
      return failure_record("TooShort");
    case RingtoneFailure::Kind::Unavailable:
      break;
  }
  // Unavailable is the one kind that carries a text, so it leaves the switch to be built here.
  return failure_record("Unavailable", ojson(f.text));
}

// "My%20Song" becomes "My Song". An escape that is cut short or not hexadecimal stays as it is:
// "50%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      // Two more bytes, read as an unsigned hexadecimal number (a leading
      // "+" is allowed, as the ordinary parse allows it).
      std::string_view digits = text.substr(i + 1, 2);
      // With the sign removed one digit is left, so "%+A" gives the byte 0x0A.
      if (digits[0] == '+') digits.remove_prefix(1);
      unsigned value = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // Escapes can spell bytes that are not UTF-8, so the result is repaired after decoding rather
  // than before.
  return chat::envelope::utf8_lossy(out);
}

// Makes a plain file name of whatever was sent, or none if the extension is missing or unknown.
// "C:\Music\My Song!.MP3" loses its folders, gets the extension "mp3" and has "!" replaced, which
// gives "My Song_.mp3". A dot in the stem also becomes "_", so the result never starts with a dot
// and cannot equal a trial name.
std::optional<std::string> music_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = trim(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!music_extension(ext)) return std::nullopt;

  std::string stem;
  std::size_t kept = 0;
  // For "mp3" this is 255 - 7 - 1 - 3 = 244 bytes. Letters of four bytes fill that after 61, well
  // before the 80 characters are reached.
  const std::size_t room = kNameBytes - kTrial.size() - 1 - ext.size();
  for (const auto& ch : characters(name.substr(0, dot))) {
    if (kept == kStemCharacters) break;
    const bool stays = letter_or_digit(ch.c) || ch.c == ' ' || ch.c == '-' || ch.c == '_' ||
                       ch.c == '(' || ch.c == ')';
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    if (stays) {
      U8_APPEND(bytes, length, U8_MAX_LENGTH, ch.c, error);
      if (error) bytes[length++] = '_';
    } else {
      bytes[length++] = '_';
    }
    // The kept name with its trial prefix must stay a valid file name.
    if (stem.size() + std::size_t(length) > room) break;
    stem.append(bytes, std::size_t(length));
    ++kept;
  }
  // Trimmed again, because a space before the dot or at the point of the cut would otherwise end
  // the stem.
  stem = std::string(trim(stem));
  // An empty stem and one of nothing but "_" both land here: "!!!.mp3" becomes "ringtone.mp3".
  if (stem.find_first_not_of('_') == std::string::npos) stem = "ringtone";
  return stem + "." + ext;
}

// The earlier ringtone is left alone until the new one has been written in full and decoded; each
// failure up to there removes the trial file. kept must be a bare file name, as music_name makes
// it.
qn::Result<std::string, RingtoneFailure> keep_music(const std::string& folder,
                                                    const std::string& kept,
                                                    std::span<const std::uint8_t> bytes) {
  if (auto ec = files::make_private_directories(folder)) return qn::fail(unavailable(ec.message()));
  const std::string trial_name = std::string(kTrial) + kept;
  const std::string trial = folder + "/" + trial_name;
  // Whatever sits at the trial name goes: the file is made anew, ours alone.
  if (::unlink(trial.c_str()) != 0 && errno != ENOENT) return qn::fail(unavailable(sys_text(errno)));
  // O_EXCL makes the open fail if something has appeared at the name since the unlink, and 0600
  // keeps the file to this user.
  const int fd = ::open(trial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return qn::fail(unavailable(sys_text(errno)));
  std::size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal, so the loop goes on from
  // done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; it counts as an I/O error, or the loop would never
      // end.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(trial.c_str());
      return qn::fail(unavailable(sys_text(err)));
    }
    done += std::size_t(n);
  }
  // close can be the first call to report that earlier writes did not reach the file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(trial.c_str());
    return qn::fail(unavailable(sys_text(err)));
  }

  // The decoded clip itself is not used; decoding is the test that the file can be played.
  auto clip = media::tones::decode_music(trial, 48000);
  if (!clip) {
    ::unlink(trial.c_str());
    switch (clip.error().kind) {
      case media::tones::ToneError::Kind::Io:
        return qn::fail(unavailable(clip.error().text));
      case media::tones::ToneError::Kind::TooShort:
        return qn::fail(failure(RingtoneFailure::Kind::TooShort));
      case media::tones::ToneError::Kind::Decode:
        break;
    }
    return qn::fail(failure(RingtoneFailure::Kind::CannotPlay));
  }

  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The trial file lies in the folder being emptied and must survive for the rename.
    if (it->path().filename() == trial_name) continue;
    ::unlink(it->path().c_str());  // sub-folders refuse, and stay
  }
  // Both names are in one folder, so the rename moves no data and the final name appears with its
  // full content.
  if (::rename(trial.c_str(), (folder + "/" + kept).c_str()) != 0)
    return qn::fail(unavailable(sys_text(errno)));
  return kept;
}

void ringtone_set(AppHandle& app, const Call& call, const Responder& respond) {
  const auto* body = std::get_if<RawBody>(&call.payload);
  if (!body) {
    respond(Answer::failure(failure_json(failure(RingtoneFailure::Kind::NotMusic))));
    return;
  }
  const auto kept = music_name(percent_decode(header_text(*body, "name").value_or("")));
  if (!kept) {
    respond(Answer::failure(failure_json(failure(RingtoneFailure::Kind::NotMusic))));
    return;
  }
  // Checked before the bytes are copied for the pool below.
  if (body->bytes.size() > kMaxRingtoneBytes) {
    respond(Answer::failure(failure_json(failure(RingtoneFailure::Kind::TooBig))));
    return;
  }
  std::string error;
  const auto dir = app.data_dir(error);
  if (!dir) {
    respond(Answer::failure(failure_json(unavailable(error))));
    return;
  }
  const auto state = app.states().get<SettingsState>();
  if (!state) {
    respond(Answer::failure(failure_json(unavailable("the settings are not open"))));
    return;
  }
  // Shared by pointer, so that copying the closure does not copy the sound.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(body->bytes);
  pool().submit([&app, state, bytes, folder = *dir + "/ringtone", kept = *kept, respond] {
    auto stored = keep_music(folder, kept, *bytes);
    bytes->clear();
    if (!stored) {
      respond(Answer::failure(failure_json(stored.error())));
      return;
    }
    // Starts from the current settings and changes two fields, so that the others are stored back
    // as they were read.
    state->read([&app, state, name = *stored, respond](settings::Settings next) {
      next.ringtone = "custom";
      next.ringtone_file = name;
      state->update(next, [&app, next, respond](qn::Result<void, settings::StoreError> done) {
        if (!done) {
          respond(Answer::failure(failure_json(unavailable(done.error().text))));
          return;
        }
        const auto record = settings_json(next);
        // Emitted only after the store succeeded, so listeners do not see settings that were not
        // saved.
        app.emit("settings-change", record);
        respond(Answer::value(record));
      });
    });
  });
}

void sound_preview(AppHandle& app, std::string_view which, const Responder& respond) {
  std::optional<sounds::Sound> sound;
  if (which == "ring") sound = sounds::Sound::Ring;
  if (which == "ringback") sound = sounds::Sound::Ringback;
  if (which == "ended") sound = sounds::Sound::Ended;
  if (which == "busy") sound = sounds::Sound::Busy;
  const auto state = app.states().get<sounds::CallSounds>();
  // An unknown name, absent CallSounds or sounds that are not quiet all end in the same failure
  // with no text, and nothing is sent.
  if (!sound || !state || !state->quiet()) {
    respond(Answer::failure(nullptr));
    return;
  }
  state->send(sounds::Tag::Preview, *sound);
  respond(Answer::value(nullptr));
}

void sound_preview_stop(AppHandle& app, const Responder& respond) {
  if (const auto state = app.states().get<sounds::CallSounds>())
    state->send(sounds::Tag::StopPreview);
  // Stopping succeeds even if there is no CallSounds state, as there is then nothing to stop.
  respond(Answer::value(nullptr));
}

}  // namespace ostrelid::commands
