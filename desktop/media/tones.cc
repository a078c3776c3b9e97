/*
 * Builds short tones out of sine waves and converts samples from one rate to another. A tone
 * function makes a Buffer, adds its notes through beep or pairs, then gives the Buffer up to
 * finish, which pads to the full length, clamps and hands the samples over as a Clip. Notes are
 * summed into what is already there, so they may overlap and come in any order, but must all come
 * before finish. resample shares none of this and works on a plain run of samples.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "desktop/media/audio.h"
#include "desktop/media/tones.h"

namespace ostrelid::media::tones {

namespace {

constexpr double kTau = 2 * std::numbers::pi;

// Every shape starts at 1 and never exceeds it, so a note cannot be louder than the sum of its
// partials' amplitudes. Tremolo swings between 0.2 and 1, 20 times a second.
double level(Envelope kind, double t) {
  switch (kind) {
    case Envelope::GentleDecay:
      return std::exp(-3.5 * t);
    case Envelope::FastDecay:
      return std::exp(-9 * t);
    case Envelope::Tremolo:
      return 0.6 + 0.4 * std::cos(kTau * 20 * t);
    case Envelope::Flat:
      break;
  }
  return 1;
}

// A single-partial flat note.
void beep(Buffer& buffer, float frequency, float amplitude, float start, float duration) {
  const Partial p{frequency, amplitude};
  buffer.note(&p, 1, Envelope::Flat, start, duration);
}

// Notes of a fundamental and an upper partial, all of one length.
struct Pair {
  float f1, a1, f2, a2, start;
};

Clip pairs(std::uint32_t rate, Envelope kind, std::initializer_list<Pair> notes, float duration,
           float length) {
  Buffer buffer(rate);
  for (const auto& n : notes) {
    const Partial partials[2] = {{n.f1, n.a1}, {n.f2, n.a2}};
    buffer.note(partials, 2, kind, n.start, duration);
  }
  return std::move(buffer).finish(length, true);
}

}  // namespace

std::optional<Tone> tone_from_id(std::string_view id) {
  if (id == "classic") return Tone::Classic;
  if (id == "chime") return Tone::Chime;
  if (id == "pulse") return Tone::Pulse;
  if (id == "marimba") return Tone::Marimba;
  if (id == "bell") return Tone::Bell;
  return std::nullopt;
}

std::uint64_t sample_count(float seconds, std::uint32_t rate) {
  // In double, 2.1f at 16000 would give 33599.998 and lose a sample; the float product rounds to
  // 33600.
  const float samples = seconds * static_cast<float>(rate);
  // Written as a negation so that NaN is caught along with zero and negatives.
  if (!(samples > 0)) return 0;
  return static_cast<std::uint64_t>(samples);
}

void Buffer::note(const Partial* partials, std::size_t count, Envelope kind, float start,
                  float duration) {
  const std::uint64_t first = sample_count(start, rate_);
  const std::uint64_t length = sample_count(duration, rate_);
  if (samples_.size() < first + length) samples_.resize(first + length, 0.0f);
  const double rate = rate_;
  // At rate 0 the length is 0 too, so nothing in here divides by it.
  for (std::uint64_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / rate;
    double s = std::sin(kTau * partials[0].frequency * t) * partials[0].amplitude;
    if (count > 1) s += std::sin(kTau * partials[1].frequency * t) * partials[1].amplitude;
    // A 10 ms rise and a 20 ms fall keep the note's edges from clicking: at 48000 the gain climbs
    // over 480 samples and drops over the last 960. The smallest of the three wins, so a very
    // short note never reaches 1.
    const double gain = std::min({1.0, static_cast<double>(i) / (0.01 * rate),
                                  static_cast<double>(length - i) / (0.02 * rate)});
    samples_[first + i] += static_cast<float>(level(kind, t) * s * gain);
  }
}

// Only ever lengthens: a note that runs past the length stays whole.
Clip Buffer::finish(float length, bool looping) && {
  const std::uint64_t total = sample_count(length, rate_);
  if (samples_.size() < total) samples_.resize(total, 0.0f);
  for (float& s : samples_) s = std::clamp(s, -1.0f, 1.0f);
  return Clip{std::move(samples_), rate_, looping};
}

Clip ringback(std::uint32_t rate) {
  Buffer buffer(rate);
  beep(buffer, 425, 0.35f, 0.0f, 1.0f);
  return std::move(buffer).finish(5.0f, true);
}

Clip busy(std::uint32_t rate) {
  Buffer buffer(rate);
  for (float start : {0.0f, 0.7f, 1.4f}) beep(buffer, 425, 0.35f, start, 0.35f);
  return std::move(buffer).finish(2.1f, false);
}

Clip ended(std::uint32_t rate) {
  Buffer buffer(rate);
  beep(buffer, 620, 0.4f, 0.0f, 0.15f);
  beep(buffer, 460, 0.4f, 0.22f, 0.18f);
  return std::move(buffer).finish(0.5f, false);
}

Clip ringtone(Tone tone, std::uint32_t rate) {
  switch (tone) {
    case Tone::Chime:
      // Each upper partial is 2.76 times its fundamental (1046.5 to 2888.34). The notes last 0.9 s
      // but start 0.3 s apart, so up to three sound at once.
      return pairs(rate, Envelope::GentleDecay,
                   {{1046.5f, 0.45f, 2888.34f, 0.08f, 0.0f},
                    {1318.5f, 0.45f, 3639.06f, 0.08f, 0.3f},
                    {1568.0f, 0.45f, 4327.68f, 0.08f, 0.6f}},
                   0.9f, 3.0f);
    case Tone::Pulse: {
      Buffer buffer(rate);
      for (float start : {0.0f, 0.14f, 0.28f, 0.42f, 0.9f, 1.04f, 1.18f, 1.32f})
        beep(buffer, 1200, 0.5f, start, 0.08f);
      return std::move(buffer).finish(2.5f, true);
    }
    case Tone::Marimba:
      return pairs(rate, Envelope::FastDecay,
                   {{784.0f, 0.55f, 3136.0f, 0.06f, 0.0f},
                    {1046.5f, 0.55f, 4186.0f, 0.06f, 0.2f},
                    {1318.5f, 0.55f, 5274.0f, 0.06f, 0.4f},
                    {1174.7f, 0.55f, 4698.8f, 0.06f, 0.6f},
                    {1046.5f, 0.55f, 4186.0f, 0.06f, 0.8f}},
                   0.35f, 3.0f);
    case Tone::Bell:
      return pairs(rate, Envelope::Tremolo,
                   {{1300.0f, 0.35f, 1750.0f, 0.25f, 0.0f}, {1300.0f, 0.35f, 1750.0f, 0.25f, 0.6f}},
                   0.4f, 3.0f);
    case Tone::Classic:
      break;
  }
  Buffer buffer(rate);
  beep(buffer, 440, 0.6f, 0.0f, 0.4f);
  beep(buffer, 480, 0.6f, 0.45f, 0.4f);
  return std::move(buffer).finish(3.0f, true);
}

Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t from,
                                    std::uint32_t to) {
  if (from == to) return std::vector<float>(samples.begin(), samples.end());
  auto resampler = audio::Resample::create(from, to);
  if (!resampler) return qn::fail(resampler.error());
  // 64-bit: a minute at the highest rate times the output rate overflows 32.
  const std::uint64_t expected = static_cast<std::uint64_t>(samples.size()) * to / from;
  std::vector<float> out;
  out.reserve(expected + to / 50 + 64);
  resampler->push(samples, out);
  // 20 ms of zeros push the last real samples out of the resampler; the cut to expected then drops
  // what the zeros added. 1000 samples from 48000 to 16000 end up as 333 at most.
  const std::vector<float> tail(from / 50 + 1, 0.0f);
  resampler->push(tail, out);
  if (out.size() > expected) out.resize(expected);
  return out;
}

}  // namespace ostrelid::media::tones
