// The crash log: panics and a few notes of the program, in "logs/crash.log"
// under the data directory, rotated past 512 KiB to "crash.log.old".
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace ostrelid::crash {

inline constexpr std::uint64_t kRotateAbove = 524288;

// install sets the log path (a second call keeps the first) and installs the
// terminate handler that records uncaught exceptions.
void install(const std::string& data_dir, const std::string& version);

// note appends one entry: time stamp, a blank, the text without trailing
// white space, an empty line. Every file error is ignored.
void note(std::string_view text);

// last answers the first line of the last entry of the log under data_dir.
std::optional<std::string> last(const std::string& data_dir);

// timestamp writes seconds since the epoch as 2025-03-07T09:05:02Z.
std::string timestamp(std::int64_t seconds);

// panic_text builds the entry that a panic writes (without the trace).
std::string panic_text(const std::string& version, std::string_view thread, std::string_view file,
                       std::uint32_t line, std::string_view message);

// panic records the message with the caller's location and a stack trace,
// prints it to standard error and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace ostrelid::crash
