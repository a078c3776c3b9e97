// A video stand-in for automated runs: this edition sends no frames, so the
// drawn video of the call screen is checked with a state read from a file
// and test cards streamed into the page's frame channels. Honoured only
// under --automation with OSTRELID_TEST_VIDEO naming the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop/commands/channel.h"
#include "desktop/media/video.h"

namespace ostrelid::test_video {

// The file: a video state record, with two keys of its own that the state
// leaves out: "turns" (0..3) and "mirror" (bool) for the local card.
struct Record {
  nlohmann::ordered_json state;
  std::uint8_t turns = 0;
  std::uint8_t mirror = 0;
};

// read answers the file's record; none when it cannot be read or is not a
// JSON object.
std::optional<Record> read(const std::string& path);

// test_card: eight colour bars with a white marker in the top-left corner,
// so that turns and mirroring show where the marker lands. Even sizes only.
media::video::I420 test_card(std::uint32_t width, std::uint32_t height);

// enable is called once at start; afterwards path() answers the file while
// the run is automated and the variable is set.
void enable(bool automation);
std::optional<std::string> path();

// stream starts a thread that feeds both channels at 30 frames a second
// (remote 640x480, local 320x240 turned and mirrored as the file says) for
// as long as keep_going answers true and the page takes frames.
void stream(std::shared_ptr<commands::Channel> remote, std::shared_ptr<commands::Channel> local,
            std::string path, std::function<bool()> keep_going);

}  // namespace ostrelid::test_video
