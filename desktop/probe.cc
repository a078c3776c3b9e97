/*
 * Turns a short text setting into a video test run, streams numbered test-pattern frames into a
 * channel at a steady pace, and writes a JSON report to disk. The setting goes through parse,
 * whose range checks bound what stream later computes from it. start_video runs stream on a
 * detached thread, and stream finishes the channel itself, whichever way its loop ends. Time comes
 * in through Pacer, so the same loop runs on the real clocks or on ones the caller supplies.
 */
#include "desktop/probe.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/crash.h"
#include "desktop/display.h"
#include "desktop/media/video.h"

namespace ostrelid::probe {

namespace {

// One leading plus is accepted: "+30" gives 30, while "", "+" and "-1" give none.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value cannot overflow 64 bits however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits text at the first sep; none when sep is absent.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text,
                                                                   char sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

class RealPacer final : public Pacer {
 public:
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_until_ns(std::int64_t due) override {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
  }
  std::uint64_t wall_us() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    // A wall clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
  }
};

}  // namespace

std::optional<VideoProbe> parse(std::string_view text) {
  constexpr std::string_view kPrefix = "video:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // "video:640x480@30:10" is cut at '@' into "640x480" and "30:10", and each half is then cut once
  // more.
  const auto size_rate = split(text.substr(kPrefix.size()), '@');
  if (!size_rate) return std::nullopt;
  const auto rate = split(size_rate->second, ':');
  const auto size = split(size_rate->first, 'x');
  if (!rate || !size) return std::nullopt;
  const auto w = decimal(size->first), h = decimal(size->second);
  const auto f = decimal(rate->first), s = decimal(rate->second);
  if (!w || !h || !f || !s) return std::nullopt;
  if (!media::video::valid_size(*w, *h)) return std::nullopt;
  // A rate of at least 1 keeps stream from dividing by zero. The upper bounds cap a run at 120 *
  // 600 = 72000 frames, so a frame number fits in 32 bits.
  if (*f < 1 || *f > 120 || *s < 1 || *s > 600) return std::nullopt;
  return VideoProbe{*w, *h, *f, *s};
}

std::optional<VideoProbe> probe_config() {
  const auto text = display::env_text("OSTRELID_PROBE");
  if (!text) return std::nullopt;
  return parse(*text);
}

nlohmann::ordered_json to_json(const VideoProbe& probe) {
  nlohmann::ordered_json out;
  out["width"] = probe.width;
  out["height"] = probe.height;
  out["fps"] = probe.fps;
  out["seconds"] = probe.seconds;
  return out;
}

Pacer& real_pacer() {
  static RealPacer pacer;
  return pacer;
}

std::uint32_t stream(const VideoProbe& probe, commands::Channel& channel, Pacer& pacer,
                     std::chrono::milliseconds page_gone) {
  // Cut to whole nanoseconds: 30 fps gives 33333333, so frame 30 is due 10 ns before the full
  // second.
  const std::int64_t period_ns = static_cast<std::int64_t>(1e9 / probe.fps);
  const std::int64_t start = pacer.now_ns();
  const std::uint64_t total = std::uint64_t{probe.fps} * probe.seconds;
  std::uint32_t sent = 0;
  for (std::uint64_t n = 0; n < total; ++n) {
    // Counted from start, not from the frame before, so one late frame does not delay the rest:
    // frames already due go out without sleeping until the stream has caught up.
    const std::int64_t due = start + static_cast<std::int64_t>(n) * period_ns;
    if (pacer.now_ns() < due) pacer.sleep_until_ns(due);
    const auto frame =
        media::video::test_pattern(probe.width, probe.height, static_cast<std::uint32_t>(n));
    const std::uint64_t at = pacer.wall_us();
    // A page a second behind has a full channel, not a closed one: the
    // frame waits for room, and the ones after it go late rather than never.
    if (!channel.send_bytes_waiting(media::video::pack(frame, static_cast<std::uint32_t>(n), at),
                                    page_gone))
      break;
    ++sent;
  }
  channel.finish();
  return sent;
}

std::optional<std::string> start_video(std::shared_ptr<commands::Channel> channel) {
  const auto config = probe_config();
  if (!config) return "this run has no video probe";
  try {
    // The thread has its own copy of config and its own share of the channel, so neither depends
    // on the caller staying around.
    std::thread([config = *config, channel = std::move(channel)] {
      stream(config, *channel, real_pacer());
    }).detach();
  } catch (const std::system_error&) {
    crash::panic("failed to spawn thread");
  }
  return std::nullopt;
}

std::optional<std::string> write_report(const nlohmann::json& report, const std::string& path) {
  std::string text;
  try {
    // Done before the file is opened, so a report that cannot be turned into text leaves an
    // existing file untouched.
    text = report.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
  // The mode applies only when the file is created; an existing file is emptied but keeps its
  // permissions.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno)) + ": " + path;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write stored nothing, so the same bytes are tried again; a partial write
    // moves done forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close, which may change errno.
      const std::string error = std::string(std::strerror(errno)) + ": " + path;
      close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return std::string(std::strerror(errno)) + ": " + path;
  return std::nullopt;
}

}  // namespace ostrelid::probe
