// Helpers of the chat database tests: a private temporary folder, the
// sqlite3 command-line tool (an independent reader and writer of the file),
// and compact texts of query results.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/store.h"

extern char** environ;

namespace ostrelid::chat::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ostrelid-chat-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// sqlite3 runs the command-line tool on db with the given arguments and
// gives what it printed; input, when not empty, is a file fed to its stdin.
inline std::string sqlite3(const fs::path& db, const std::vector<std::string>& args,
                           const fs::path& input = {}) {
  const fs::path out = db.parent_path() / "cli.out";
  std::vector<std::string> all = {"sqlite3", "-batch", db.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY,
                                   0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "sqlite3 could not be started";
  if (rc != 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3 failed";
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  fs::remove(out);
  return s.str();
}

// A line of a conversation with the fields the tests vary most.
inline ChatLine line(std::string id, bool mine, std::int64_t at_us, Kind kind = Kind::kText,
                     Status status = Status::kSent) {
  ChatLine l = ChatLine::make(std::move(id), mine, "text", at_us > 0 ? at_us / 1000 : 1000);
  l.at_us = at_us;
  l.kind = kind;
  l.status = status;
  return l;
}

// ids joins the ids of lines (or of pairs, with their thread) with commas.
inline std::string ids(const std::vector<ChatLine>& lines) {
  std::string out;
  for (const ChatLine& l : lines) out += (out.empty() ? "" : ",") + l.id;
  return out;
}
inline std::string ids(const std::vector<store::ThreadLine>& pairs) {
  std::string out;
  for (const auto& p : pairs) out += (out.empty() ? "" : ",") + p.thread + ":" + p.line.id;
  return out;
}
inline std::string ids(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace ostrelid::chat::testing
