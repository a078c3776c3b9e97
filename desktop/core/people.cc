/*
 * Gets the one shared session for its callers: session() asks the once-cell, whose turn runs
 * open_or_wait, which spawns the opening step and waits for it under a time limit. A step that
 * ends, with a session or an error text, fills the cell for good; a timeout stores nothing, so the
 * next call joins the same pending step. failure_json and debug_text write the resulting Failure
 * as JSON and as text.
 */
#include "desktop/core/people.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/conversations/records.h"
#include "core/session/vault.h"
#include "desktop/app_context.h"
#include "desktop/core/process.h"

namespace ostrelid::people {


const char* Failure::name() const {
  switch (kind) {
    case Kind::kNoIdentity: return "NoIdentity";
    case Kind::kKeystoreSilent: return "KeystoreSilent";
    case Kind::kNotALink: return "NotALink";
    case Kind::kThatIsYou: return "ThatIsYou";
    case Kind::kNotSaved: return "NotSaved";
    case Kind::kNoCode: return "NoCode";
    case Kind::kNotAPicture: return "NotAPicture";
    case Kind::kNotAnExport: return "NotAnExport";
    case Kind::kWrongCode: return "WrongCode";
  }
  // Every named kind returns above, so only a value outside the enumerators gets here.
  return "NoIdentity";
}

nlohmann::ordered_json failure_json(const Failure& failure) {
  nlohmann::ordered_json record;
  record["kind"] = failure.name();
  if (failure.has_detail()) record["detail"] = failure.detail;
  return record;
}

std::string debug_text(const Failure& failure) {
  std::string text = failure.name();
  if (failure.has_detail()) text += "(" + conversations::quote_text(failure.detail) + ")";
  return text;
}

Opened open_session(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return qn::fail(ec.message() + ": " + data_dir);
  chmod(data_dir.c_str(), 0700);
  auto opened = session::Session::open(data_dir, People::keyring_sealer());
  if (!opened) return qn::fail(opened.error());
  return std::move(opened).value();
}

runtime::Task<Opened> open_on_pool(runtime::Runtime& rt, std::string data_dir) {
  try {
    // data_dir may be captured by reference, since it lives in this coroutine's frame until the
    // pool has finished.
    auto open = [&data_dir] { return open_session(data_dir); };
    co_return co_await rt.blocking(open);
  } catch (const std::exception& e) {
    co_return qn::fail(std::string("the opening task panicked: ") + e.what());
  } catch (...) {
    co_return qn::fail(std::string("the opening task panicked"));
  }
}

People::People(std::string data_dir)
    : People(std::move(data_dir), chats::process_runtime(), open_on_pool) {}

People::People(std::string data_dir, runtime::Runtime& rt, OpenStep open, MakeSealer sealer)
    : data_dir_(std::move(data_dir)), rt_(rt), open_(std::move(open)), sealer_(std::move(sealer)) {}

session::KeystoreSealer People::keyring_sealer() {
  return session::KeystoreSealer(std::string(app::kIdentifier), "identity-vault");
}

std::shared_ptr<session::Session> People::opened() const {
  auto stored = cell_.peek();
  // A stored error gives null too, so null does not tell a failed opening from one that has not
  // ended.
  return stored && stored->ok() ? stored->value() : nullptr;
}

runtime::Task<qn::Result<std::shared_ptr<session::Session>, Failure>> People::session() {
  auto init = [this] { return open_or_wait(); };
  auto stored = co_await cell_.get_or_init(init);
  if (!stored) co_return qn::fail(Failure::keystore_silent());
  if (!stored->ok()) co_return qn::fail(Failure::no_identity(stored->error()));
  co_return stored->value();
}

// Runs inside the cell's turn: at most one opening step exists per process.
runtime::Task<std::optional<Opened>> People::open_or_wait() {
  runtime::JoinHandle<Opened> handle;
  {
    std::lock_guard lock(pending_m_);
    if (!pending_) {
      // The lambda captures nothing and takes all it needs as parameters: they are kept in the
      // coroutine's frame, while captures would die with the temporary lambda.
      pending_ = rt_.spawn([](desktop::TurnLock vault, runtime::Runtime& rt, OpenStep open,
                              std::string dir) -> runtime::Task<Opened> {
        auto turn = co_await vault.take();
        co_return co_await open(rt, std::move(dir));
      }(vault_, rt_, open_, data_dir_));
    }
    // The handle is copied out, so the mutex is not held while this task waits.
    handle = *pending_;
  }
  // With a step of 30 s, the first call gives up at 20 s and a second one made then gets the
  // result 10 s later.
  auto joined = co_await rt_.timeout(kKeyringWait, handle.join());
  if (!joined) co_return std::nullopt;  // KeystoreSilent; the step stays pending
  std::lock_guard lock(pending_m_);
  pending_.reset();
  // Cancellation counts as a stored error, not as unset, so later calls do not open again.
  if (!*joined) co_return Opened(qn::fail(std::string("the opening task was cancelled")));
  co_return std::move(**joined);
}

}  // namespace ostrelid::people
