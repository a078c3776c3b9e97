// The microphone, speaker and camera the user chose, for the next opening of
// audio. Absent means the system default.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::media::devices {

struct Chosen {
  std::optional<std::string> microphone;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
};

// Replaces all three names in one step.
void choose(std::optional<std::string> microphone, std::optional<std::string> speaker,
            std::optional<std::string> camera);
std::optional<std::string> microphone();
std::optional<std::string> speaker();
std::optional<std::string> camera();

}  // namespace ostrelid::media::devices
