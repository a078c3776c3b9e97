// The identity session of the process, opened once and shared: the core
// stack and the people and identity commands all take it from here, so no
// second session is ever opened. Opening reads the vault, whose key lives
// in the system keyring; a keyring that waits for the user keeps a caller
// at most 20 s, while the opening itself goes on for the next caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "core/session/session.h"
#include "desktop/core/once_cell.h"
#include "desktop/core/turn_lock.h"
#include "engine/base/result.h"

namespace ostrelid::people {

// The error of People::session and of the people and identity commands.
struct Failure {
  enum class Kind : std::uint8_t {
    kNoIdentity = 0,  // with the stored error text
    kKeystoreSilent = 1,
    kNotALink = 2,
    kThatIsYou = 3,
    kNotSaved = 4,  // with the reason
    kNoCode = 5,
    kNotAPicture = 6,
    kNotAnExport = 7,
    kWrongCode = 8,
  };
  Kind kind = Kind::kNoIdentity;
  std::string detail;  // NoIdentity and NotSaved only

  static Failure no_identity(std::string text) { return {Kind::kNoIdentity, std::move(text)}; }
  static Failure keystore_silent() { return {Kind::kKeystoreSilent, {}}; }
  static Failure not_saved(std::string text) { return {Kind::kNotSaved, std::move(text)}; }
  static Failure of(Kind kind) { return {kind, {}}; }

  bool has_detail() const { return kind == Kind::kNoIdentity || kind == Kind::kNotSaved; }
  // name: the variant's name, "NoIdentity" ... "WrongCode".
  const char* name() const;
  bool operator==(const Failure&) const = default;
};

// failure_json: {"kind": name} and, for NoIdentity and NotSaved, "detail".
nlohmann::ordered_json failure_json(const Failure& failure);
// debug_text: the name alone, or the name and the detail as a quoted,
// escaped string in parentheses: NoIdentity("no \"vault\"").
std::string debug_text(const Failure& failure);

using Opened = qn::Result<std::shared_ptr<session::Session>, std::string>;

// open_session: the data directory made with its parents, then the session
// over it with the vault key in the system keyring. Blocking.
Opened open_session(const std::string& data_dir);
// open_on_pool: open_session on the runtime's blocking pool; a step that
// throws gives the text of the failed task.
runtime::Task<Opened> open_on_pool(runtime::Runtime& rt, std::string data_dir);

inline constexpr std::chrono::seconds kKeyringWait{20};

class People {
 public:
  // The opening step: open_session on the runtime's blocking pool unless a
  // test gives another.
  using OpenStep = std::function<runtime::Task<Opened>(runtime::Runtime& rt, std::string data_dir)>;
  // The sealer of the vault key: the system keyring's entry unless a test
  // gives another.
  using MakeSealer = std::function<session::KeystoreSealer()>;

  explicit People(std::string data_dir);
  People(std::string data_dir, runtime::Runtime& rt, OpenStep open,
         MakeSealer sealer = keyring_sealer);

  static session::KeystoreSealer keyring_sealer();

  // session: the shared session; NoIdentity (for good) when it could not
  // be opened, KeystoreSilent when the opening has not ended 20 s after
  // this call began waiting (it goes on; the next call waits for it again).
  runtime::Task<qn::Result<std::shared_ptr<session::Session>, Failure>> session();

  // opened: the session when it is open now, without waiting.
  std::shared_ptr<session::Session> opened() const;

  // vault_turn: the one turn at the vault's files. The opening holds it
  // for its whole step, the import and the start over for their vault
  // work, so none of them runs into another (the vault takes no lock).
  runtime::Task<desktop::TurnLock::Turn> vault_turn() { return vault_.take(); }
  session::KeystoreSealer sealer() const { return sealer_(); }

  const std::string& data_dir() const { return data_dir_; }
  runtime::Runtime& runtime() const { return rt_; }

 private:
  runtime::Task<std::optional<Opened>> open_or_wait();

  const std::string data_dir_;
  runtime::Runtime& rt_;
  const OpenStep open_;
  const MakeSealer sealer_;
  desktop::TurnLock vault_;
  desktop::OnceCell<Opened> cell_;
  std::mutex pending_m_;
  std::optional<runtime::JoinHandle<Opened>> pending_;
};

}  // namespace ostrelid::people
