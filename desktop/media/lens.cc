/*
 * Does the zoom arithmetic on plain numbers and classifies a route text by splitting it at its
 * arrows, trimming the pieces as UTF-8 and looking at their first words. Nothing here keeps state,
 * and the pieces are views into the caller's text.
 */
#include "desktop/media/lens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace ostrelid::media {

namespace lens {

// Each notch multiplies by 1.1, so two notches from 1.0 give 1.21 and equal turns back undo it. If
// max is below min, the result is min.
float wheel_zoom(float zoom, float notches, float min, float max) {
  const float result = zoom * std::pow(1.1f, notches);
  return std::clamp(result, min, std::max(min, max));
}

float next_zoom_step(float zoom, float min, float max) {
  std::vector<float> steps;
  for (float step : {1.0f, 2.0f, 4.0f}) {
    // The slack of 0.05 keeps a step that a range misses by rounding: a maximum of 1.96 still
    // offers 2.
    if (step >= min - 0.05f && step <= max + 0.05f) steps.push_back(step);
  }
  if (steps.empty()) return std::clamp(1.0f, min, std::max(min, max));
  for (float step : steps) {
    // The same slack stops a zoom of 1.98 from choosing 2 again. Past the last step it wraps to
    // the first.
    if (step > zoom + 0.05f) return step;
  }
  return steps.front();
}

std::string zoom_label(float zoom) {
  // In single precision, as the label is defined: 1.05f × 10 is 10.5, a tie.
  const float scaled = std::round(zoom * 10.0f);  // halves away from zero
  std::int32_t t = 0;
  if (std::isnan(scaled)) {
    t = 0;
  } else if (scaled >= 2147483648.0f) {
    // Converting a float outside the int32 range is undefined, so such values are pinned to the
    // limits first.
    t = std::numeric_limits<std::int32_t>::max();
  } else if (scaled <= -2147483648.0f) {
    t = std::numeric_limits<std::int32_t>::min();
  } else {
    t = static_cast<std::int32_t>(scaled);
  }
  const std::string times = "\u00d7";
  if (t % 10 == 0) return std::to_string(t / 10) + times;
  return std::to_string(t / 10) + "." + std::to_string(std::abs(t % 10)) + times;
}

}  // namespace lens

namespace video_policy {

namespace {

// Decodes one UTF-8 code point at text[i]; advances i. Invalid bytes count
// as one non-space character.
char32_t next_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > text.size()) len = 1;
  // The shift keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!white(next_point(text, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  for (std::size_t i = begin; i < text.size();) {
    if (!white(next_point(text, i))) end = i;
  }
  if (begin >= text.size()) return {};
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t at = i;
    if (white(next_point(piece, i))) return piece.substr(0, at);
  }
  return piece;
}

}  // namespace

Carrier carrier(std::string_view route) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t arrow = route.find("->", from);
    pieces.push_back(
        trim(route.substr(from, arrow == std::string_view::npos ? route.npos : arrow - from)));
    if (arrow == std::string_view::npos) break;
    from = arrow + 2;
  }
  // A relay in any piece decides before the count of pieces matters.
  for (auto piece : pieces) {
    if (first_word(piece) == "relay") return Carrier::Server;
  }
  if (pieces.size() == 2 && !pieces[0].empty() && !pieces[1].empty()) return Carrier::Direct;
  return Carrier::Checking;
}

}  // namespace video_policy

}  // namespace ostrelid::media
