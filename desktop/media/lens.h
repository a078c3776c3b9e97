// Camera zoom arithmetic behind the zoom commands, and the route
// classification that decides whether video may be offered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelid::media {

namespace lens {
float wheel_zoom(float zoom, float notches, float min, float max);
float next_zoom_step(float zoom, float min, float max);
std::string zoom_label(float zoom);
}  // namespace lens

namespace video_policy {
enum class Carrier : std::uint8_t { Direct = 0, Server = 1, Checking = 2 };
// carrier reads the engine's route text ("kind address -> kind address").
Carrier carrier(std::string_view route);
}  // namespace video_policy

}  // namespace ostrelid::media
