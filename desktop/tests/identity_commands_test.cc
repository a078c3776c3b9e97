// The identity commands through dispatch_command: exports into the user's
// folders, imports into another profile, the exact answers to bad input,
// and the vault's one turn shared with an opening that is still running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/runtime/notifier.h"
#include "core/session/testing/memory_keystore.h"
#include "core/transfer/transfer.h"
#include "desktop/commands/files.h"
#include "desktop/commands/identity.h"
#include "desktop/core/people.h"
#include "desktop/core/tests/core_fixture.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrelid::testing::put;
using ostrelid::testing::slurp;

class Answers {
 public:
  Responder responder() {
    return [this](Answer a) {
      std::lock_guard lock(m_);
      got_.push_back((a.kind == Answer::Kind::Failure ? "failure " : "") + a.json);
      cv_.notify_all();
    };
  }
  bool wait(std::size_t n, int ms = 20000) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// One profile: its data directory, its own keyring in memory, and an
// opening the test may hold back.
struct Profile {
  explicit Profile(runtime::Runtime& rt, bool gated = false) {
    app.dir = dir.path();
    auto sealer = [ks = keystore] {
      return session::KeystoreSealer("app.ostrelid.test", "identity-vault", ks);
    };
    people = std::make_shared<people::People>(
        dir.path(), rt,
        [sealer, gate = gated ? gate : nullptr, waiting = waiting](
            runtime::Runtime&, std::string d) -> runtime::Task<people::Opened> {
          if (gate) {
            waiting->store(true);
            co_await gate->notified();
          }
          auto opened = session::Session::open(d, sealer());
          if (!opened) co_return qn::fail(opened.error());
          co_return opened.value();
        },
        sealer);
    app.registry.manage(people);
  }
  void send(const std::string& name, std::variant<json, RawBody> payload, Answers& answers) {
    EXPECT_TRUE(dispatch_command(app, Call{name, std::move(payload), {}}, answers.responder()));
  }
  std::string call(const std::string& name, std::variant<json, RawBody> payload = json::object()) {
    Answers answers;
    send(name, std::move(payload), answers);
    EXPECT_TRUE(answers.wait(1)) << name;
    const auto got = answers.all();
    return got.empty() ? "" : got[0];
  }
  // The identity a fresh start would load from the vault.
  std::string stored_key() {
    auto opened = session::Session::open(
        dir.path(), session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
    return opened ? opened.value()->fingerprint().hex() : "not opened: " + opened.error();
  }

  testing::TestDir dir;
  std::shared_ptr<session::testing::MemoryKeystore> keystore =
      std::make_shared<session::testing::MemoryKeystore>();
  std::shared_ptr<runtime::Notifier> gate = std::make_shared<runtime::Notifier>();
  // Set once the opening holds the vault and waits at the gate.
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
  chats::testing::RecordingApp app;
  std::shared_ptr<people::People> people;
};

class IdentityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void dirs(const std::string& text) {
    put(fs::path(home_.path()) / ".config/user-dirs.dirs", text);
  }
  fs::path home() const { return home_.path(); }
  static json exported(const std::string& answer) { return json::parse(answer); }
  static RawBody file_of(const std::string& path, std::map<std::string, std::string> headers) {
    const std::string bytes = slurp(path);
    return RawBody{{bytes.begin(), bytes.end()}, std::move(headers)};
  }

  testing::TestDir home_;
  runtime::Runtime rt_{4};
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(IdentityCommands, ExportTwiceThenImportIntoAnotherProfile) {
  Profile one(rt_), two(rt_);
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  fs::create_directories(home() / "Downloads");
  const auto first = exported(one.call("identity_export"));
  const auto second = exported(one.call("identity_export"));
  const std::string stem =
      (home() / "Downloads" / ("ostrelid-identity-" + attachments::today())).string();
  EXPECT_EQ(first["path"], stem + ".zip");
  EXPECT_EQ(second["path"], stem + "-2.zip");
  EXPECT_EQ(mode_of(first["path"].get<std::string>()), 0600u);
  EXPECT_EQ(mode_of(second["path"].get<std::string>()), 0600u);
  EXPECT_TRUE(transfer::plausible_code(first["code"].get<std::string>()));
  EXPECT_NE(first["code"], second["code"]);

  // Documents when Downloads is not configured.
  dirs("XDG_DOCUMENTS_DIR=\"" + (home() / "Docs").string() + "\"\n");
  fs::create_directories(home() / "Docs");
  EXPECT_EQ(exported(one.call("identity_export"))["path"],
            (home() / "Docs" / ("ostrelid-identity-" + attachments::today() + ".zip")).string());

  // The second profile takes the first export: the running session keeps
  // its own key, the vault holds the imported one and keeps the old.
  const std::string own = json::parse(two.call("me"))["key"];
  const std::string theirs = json::parse(one.call("me"))["key"];
  EXPECT_EQ(two.call("identity_import",
                     file_of(first["path"], {{"code", first["code"].get<std::string>()}})),
            "null");
  EXPECT_EQ(json::parse(two.call("me"))["key"], own);
  EXPECT_EQ(two.stored_key(), theirs);
  EXPECT_TRUE(fs::exists(fs::path(two.dir.path()) / "identity.vault.prev"));
  // The second export's code opens the second file only.
  EXPECT_EQ(two.call("identity_import",
                     file_of(second["path"], {{"code", first["code"].get<std::string>()}})),
            R"(failure {"kind":"WrongCode"})");
}

TEST_F(IdentityCommands, BadInputGetsItsExactRecord) {
  Profile one(rt_);
  ASSERT_TRUE(rt_.block_on(one.people->session()));
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  fs::create_directories(home() / "Downloads");
  const auto good = exported(one.call("identity_export"));
  const std::string path = good["path"], code = good["code"];
  std::string file = slurp(path);
  // The same archive with its entry under another name.
  std::string renamed = file;
  for (auto at = renamed.find("identity.sealed"); at != std::string::npos;
       at = renamed.find("identity.sealed", at)) {
    renamed[at + 14] = 'x';
  }
  std::vector<std::uint8_t> junk(100, 7);
  const auto not_identity = transfer::seal(junk, code);
  auto raw = [](std::string_view bytes, std::map<std::string, std::string> headers) {
    return RawBody{{bytes.begin(), bytes.end()}, std::move(headers)};
  };
  struct Case {
    std::string name;
    std::variant<json, RawBody> payload;
    std::string answer;
  } cases[] = {
      {"identity_import", json{{"code", code}}, R"(failure {"kind":"NotAnExport"})"},
      {"identity_import", raw(file, {}), R"(failure {"kind":"WrongCode"})"},
      {"identity_import", raw(file, {{"code", code + "\xe9"}}), R"(failure {"kind":"WrongCode"})"},
      {"identity_import", raw(file, {{"code", "ABCD-EFGH-JKMN-PQRS-TVWX"}}),
       R"(failure {"kind":"WrongCode"})"},
      {"identity_import", raw("just some words\n", {{"code", code}}),
       R"(failure {"kind":"NotAnExport"})"},
      {"identity_import", raw(renamed, {{"code", code}}), R"(failure {"kind":"NotAnExport"})"},
      {"identity_import", RawBody{not_identity, {{"code", code}}},
       R"(failure {"kind":"NotAnExport"})"},
      {"identity_start_over", json::object(),
       R"(failure {"kind":"NotSaved","detail":"the keystore: the identity opens; nothing to start over"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(one.call(c.name, c.payload), c.answer) << c.name;
  EXPECT_FALSE(fs::exists(fs::path(one.dir.path()) / "identity.vault.prev"));

  // No folder at all, and a configured one that is missing: nothing written.
  fs::remove_all(home() / "Downloads");
  dirs("");
  EXPECT_EQ(one.call("identity_export"), R"(failure {"kind":"NotSaved","detail":"unknown path"})");
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  EXPECT_EQ(one.call("identity_export"),
            R"(failure {"kind":"NotSaved","detail":"No such file or directory"})");
  EXPECT_FALSE(fs::exists(home() / "Downloads"));
}

// The opening holds the vault while it waits for the keyring: an import and
// a start over sent meanwhile run after it, and see what it made.
TEST_F(IdentityCommands, ImportAndStartOverWaitForTheOpening) {
  Profile source(rt_), held(rt_, /*gated=*/true);
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  fs::create_directories(home() / "Downloads");
  const auto good = exported(source.call("identity_export"));
  const std::string theirs = json::parse(source.call("me"))["key"];

  auto opening = rt_.spawn(held.people->session());
  for (int i = 0; i < 2000 && !held.waiting->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(held.waiting->load());
  Answers answers;
  held.send("identity_import", file_of(good["path"], {{"code", good["code"].get<std::string>()}}),
            answers);
  held.send("identity_start_over", json::object(), answers);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(answers.all().empty());
  EXPECT_FALSE(fs::exists(fs::path(held.dir.path()) / "identity.vault"));

  held.gate->notify();
  ASSERT_TRUE(answers.wait(2));
  // One after the other, in either order: the start over finds a vault
  // that opens, before the import or after it.
  auto got = answers.all();
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {
      R"(failure {"kind":"NotSaved","detail":"the keystore: the identity opens; nothing to start over"})",
      "null"};
  EXPECT_EQ(got, want);
  auto own = rt_.block_on(held.people->session());
  ASSERT_TRUE(own);
  // The identity the opening made went to ".prev"; the imported one is stored.
  EXPECT_NE((*own)->fingerprint().hex(), theirs);
  EXPECT_EQ(held.stored_key(), theirs);
  EXPECT_TRUE(fs::exists(fs::path(held.dir.path()) / "identity.vault.prev"));
}

TEST(Restart, ArgumentsLessHiddenAndLinks) {
  using identity_commands::restart_arguments;
  const std::vector<std::string> args = {"/usr/bin/ostrelid", "--hidden", "--automation",
                                         " \"QN://abc\" ",    "--other",  "qn://x"};
  const std::vector<std::string> want = {"/usr/bin/ostrelid", "--automation", "--other"};
  EXPECT_EQ(restart_arguments(args), want);
  // The program path stays whatever it reads.
  EXPECT_EQ(restart_arguments({"--hidden"}), std::vector<std::string>{"--hidden"});
}

}  // namespace
}  // namespace ostrelid::commands
