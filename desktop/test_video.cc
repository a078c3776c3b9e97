/*
 * Draws colour-bar cards and sends them as packed video frames from a detached thread, about 30
 * times a second. The remote card goes out unturned, while the local one takes its turns and
 * mirror from a JSON file read again for each frame. path answers a file name once enable has set
 * the process-wide flag to true; stream itself does not look at that flag.
 */
#include "desktop/test_video.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "desktop/crash.h"

namespace ostrelid::test_video {

namespace {

std::atomic<bool> ENABLED{false};

// Video-range bars: white, yellow, cyan, green, magenta, red, blue, black.
struct Yuv {
  std::uint8_t y, u, v;
};
// Indexed left to right by 8 * x / width. White and black share neutral chroma, 128, and differ in
// luma: 235 against 16.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::optional<Record> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exceptions are off, so broken or half-written text gives a discarded value and read answers
  // none.
  auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Record record;
  // A negative or fractional number leaves the default 0; larger ones keep their low two bits, so
  // 5 becomes 1.
  if (json.contains("turns") && json["turns"].is_number_unsigned())
    record.turns = static_cast<std::uint8_t>(json["turns"].get<std::uint64_t>() & 3);
  if (json.contains("mirror") && json["mirror"].is_boolean())
    record.mirror = json["mirror"].get<bool>() ? 1 : 0;
  // Dropped after the reads above, whatever their type, so the state does not carry them.
  json.erase("turns");
  json.erase("mirror");
  record.state = std::move(json);
  return record;
}

media::video::I420 test_card(std::uint32_t width, std::uint32_t height) {
  auto frame = media::video::I420::black(width, height);
  if (!frame) crash::panic("test card of an impossible size");
  const std::uint32_t cw = width / 2, ch = height / 2;
  std::uint8_t* y = frame->data.data();
  // The planes lie end to end: for 640x480, U starts at byte 307200 and V at 384000.
  std::uint8_t* u = y + std::size_t{width} * height;
  std::uint8_t* v = u + std::size_t{cw} * ch;
  const std::uint32_t marker = width / 8;
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      // The marker sits inside the first (white) bar's rows at the top, on
      // black ground so it stands out from the bar.
      const bool in_marker = row < marker && col < marker;
      const bool ground = row < marker + 8 && col < marker + 8 && !in_marker;
      // At width 640, column 79 gives bar 0, column 80 bar 1 and column 639 bar 7.
      y[std::size_t{row} * width + col] = in_marker ? 235 : ground ? 16 : kBars[8 * col / width].y;
    }
  }
  for (std::uint32_t row = 0; row < ch; ++row) {
    for (std::uint32_t col = 0; col < cw; ++col) {
      // One chroma sample covers two by two pixels, so its position is doubled before comparing.
      const bool corner = 2 * row < marker + 8 && 2 * col < marker + 8;
      const Yuv bar = kBars[8 * (2 * col) / width];
      u[std::size_t{row} * cw + col] = corner ? 128 : bar.u;
      v[std::size_t{row} * cw + col] = corner ? 128 : bar.v;
    }
  }
  return std::move(*frame);
}

void enable(bool automation) { ENABLED.store(automation); }

std::optional<std::string> path() {
  if (!ENABLED.load()) return std::nullopt;
  const char* value = std::getenv("OSTRELID_TEST_VIDEO");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The thread owns its arguments, as it outlives this call; keep_going runs on it.
void stream(std::shared_ptr<commands::Channel> remote, std::shared_ptr<commands::Channel> local,
            std::string file, std::function<bool()> keep_going) {
  try {
    std::thread([remote = std::move(remote), local = std::move(local), file = std::move(file),
                 keep_going = std::move(keep_going)] {
      const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
      auto due = std::chrono::steady_clock::now();
      const auto remote_card = test_card(640, 480);
      const auto local_card = test_card(320, 240);
      for (std::uint32_t n = 0; keep_going(); ++n) {
        if ((remote && remote->closed()) || (local && local->closed())) break;
        // Read at each frame, as the state is: a test turns the card by
        // rewriting the file.
        const auto record = read(file);
        const std::uint64_t at = wall_us();
        // A full queue loses this frame only; the page catches up.
        if (remote) remote->send_bytes(media::video::pack_turned(remote_card, n, at, 0, 0));
        // Without a readable record the local card is skipped for this frame; the remote one has
        // gone out.
        if (local && record) {
          local->send_bytes(
              media::video::pack_turned(local_card, n, at, record->turns, record->mirror));
        }
        // Deadlines step from the last deadline, not from now, so the work time does not add
        // drift.
        due += period;
        std::this_thread::sleep_until(due);
      }
    }).detach();
  } catch (const std::system_error&) {
    crash::panic("failed to spawn thread");
  }
}

}  // namespace ostrelid::test_video
