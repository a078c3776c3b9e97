/*
 * Records fatal failures in a log file and reads back the first line of the newest entry. install
 * fixes the log path and version and hooks the terminate handler; after that an uncaught exception
 * (through on_terminate) and a direct call of panic both build their text with panic_text and hand
 * it, with a stack trace, to note. last takes its own data directory, so it works without install,
 * but it relies on the empty line that note puts after each entry.
 */
#include "desktop/crash.h"

#include "desktop/display.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ostrelid::crash {

namespace {

std::once_flag installed;
std::string log_path;  // set once, under installed
std::string app_version;
std::terminate_handler previous_terminate = nullptr;

std::string thread_name() {
  // On Linux the main thread's id equals the process id.
  if (gettid() == getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "unnamed";
  // A thread that was never named carries the program's own name.
  char own[32] = {};
  if (std::ifstream comm("/proc/self/comm"); comm) comm.getline(own, sizeof own);
  if (name[0] == '\0' || std::string_view(name) == own) return "unnamed";
  return name;
}

std::string stack_trace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out = "stack backtrace:\n";
  for (int i = 0; i < count; ++i) {
    // backtrace_symbols answers null when it cannot allocate; each frame is then listed as "?", so
    // the depth of the stack still shows.
    out += "  " + std::to_string(i) + ": " + (symbols ? symbols[i] : "?") + "\n";
  }
  // The symbols come as one block: a single free releases the strings too.
  std::free(symbols);
  return out;
}

// Makes each missing directory of path private to the user.
bool make_directories(const std::filesystem::path& dir) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  // Parents come first, since mkdir creates a single level. The root is its own parent_path, which
  // ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_directories(dir.parent_path())) {
    return false;
  }
  // EEXIST counts as success because another process may create the directory after the check
  // above.
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

void on_terminate() {
  std::string message = "(no message)";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  const std::string text = panic_text(app_version, thread_name(), "<unknown>", 0, message);
  note(text + "\n" + stack_trace());
  // The earlier handler runs after the entry is written, as it normally ends the process. abort
  // covers a handler that is null or returns.
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string timestamp(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
  // Splits the time into whole days and the rest: 1741338302 is day 20154 (2025-03-07) plus 32702
  // seconds, which is 09:05:02.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

std::string panic_text(const std::string& version, std::string_view thread, std::string_view file,
                       std::uint32_t line, std::string_view message) {
  std::ostringstream out;
  out << "ostrelid " << version << " panicked in thread '" << thread << "' at " << file << ":"
      << line << ": " << message;
  return out.str();
}

void install(const std::string& data_dir, const std::string& version) {
  // Running this once also protects previous_terminate: a second set_terminate would answer
  // on_terminate itself, which would then call itself without end.
  std::call_once(installed, [&] {
    log_path = (std::filesystem::path(data_dir) / "logs" / "crash.log").string();
    app_version = version;
    previous_terminate = std::set_terminate(on_terminate);
  });
}

void note(std::string_view text) {
  // Before install there is no path, so a panic that early reaches only standard error.
  if (log_path.empty()) return;
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  std::string entry = timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  entry += ' ';
  entry += end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  entry += "\n\n";

  const std::filesystem::path path(log_path);
  if (!make_directories(path.parent_path())) return;
  struct stat info {};
  // The size is checked before the new entry is added, so the file can end up above the limit by
  // one entry. The rename replaces an earlier ".old", and the open below then creates a fresh log.
  if (lstat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kRotateAbove) {
    (void)std::rename(path.c_str(), (path.string() + ".old").c_str());
  }
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // write may take only part of the entry or be interrupted by a signal, so it goes on from the
  // bytes already done.
  for (std::size_t done = 0; done < entry.size();) {
    const ssize_t n = write(fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

std::optional<std::string> last(const std::string& data_dir) {
  std::ifstream file(std::filesystem::path(data_dir) / "logs" / "crash.log", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream read;
  read << file.rdbuf();
  std::string text = read.str();
  // A file that is not UTF-8 gives none, like an unreadable one.
  if (!display::valid_utf8(text)) return std::nullopt;
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  if (end == std::string::npos) return std::nullopt;
  text.resize(end + 1);
  // With the trailing white space gone, the last empty line is the one before the newest entry:
  // "A\n\nB\ntrace" gives "B".
  const auto pair = text.rfind("\n\n");
  std::string part = pair == std::string::npos ? text : text.substr(pair + 2);
  std::string line = part.substr(0, part.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

void panic(std::string_view message, std::source_location where) {
  const std::string text =
      panic_text(app_version, thread_name(), where.file_name(), where.line(), message);
  note(text + "\n" + stack_trace());
  // The message is a view that need not end in a null byte, so its length is passed as the
  // precision.
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:\n%.*s\n", thread_name().c_str(),
               where.file_name(), where.line(), static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace ostrelid::crash
