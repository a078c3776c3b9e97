/*
 * Moves the identity between a session or vault and sealed transfer files, replaces it with a new
 * one, and executes the program again in place. The first namespace holds the blocking bodies,
 * which report through Result; the second wraps them as commands that look up the People state,
 * spawn a coroutine and turn a Result or an exception into an answer. Export awaits the session
 * and reads from it, while import and start-over share vault_task, which waits for the vault's
 * turn before their work starts. Neither of those two hands the stored identity to People here, so
 * a restart follows them.
 */
#include "desktop/commands/identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/chat/envelope_text.h"
#include "core/runtime/runtime.h"
#include "core/transfer/transfer.h"
#include "desktop/commands/files.h"
#include "desktop/links.h"

namespace ostrelid::identity_commands {
namespace fs = std::filesystem;
using people::Failure;
using Kind = Failure::Kind;

nlohmann::ordered_json to_json(const ExportedIdentity& e) {
  nlohmann::ordered_json json;
  json["path"] = e.path;
  json["code"] = e.code;
  return json;
}

// The plain identity exists only in the inner block, and just the sealed bytes leave it for the
// file. The code is returned only once the file is written, since the one is of no use without the
// other; a failed write drops both.
Result<ExportedIdentity> export_to(const session::Session& session, const fs::path& folder) {
  std::string code = transfer::new_code();
  std::vector<std::uint8_t> sealed;
  {
    // Wiped when it goes out of scope.
    const auto secret = session.export_identity();
    sealed = transfer::seal(secret.bytes(), code);
  }
  auto written = attachments::write_new(
      folder, attachments::free_name("ostrelid-identity-" + attachments::today(), "zip"),
      [&](int fd) { return attachments::write_all(fd, sealed); });
  if (!written) return qn::fail(Failure::not_saved(written.error().text()));
  // The path goes into JSON, which must be UTF-8, while a Linux file name may hold other bytes.
  return ExportedIdentity{chat::envelope::utf8_lossy(written->string()), std::move(code)};
}

Result<void> import_from(std::span<const std::uint8_t> file, const std::string& code,
                         const std::string& data_dir, const session::KeystoreSealer& sealer) {
  auto opened = transfer::open(file, code);
  // Only a wrong code gets its own kind; each other way the opening can fail is reported as a file
  // that is no export.
  if (!opened) {
    return qn::fail(Failure::of(opened.error() == transfer::TransferOpenError::kWrongCode
                                    ? Kind::kWrongCode
                                    : Kind::kNotAnExport));
  }
  // The opened bytes are wiped when they go, on every path below.
  const qn::identity::SecretBytes secret = std::move(*opened);
  // Checked before the vault is touched, so that a file that opens but holds something else leaves
  // the stored identity alone.
  if (!transfer::looks_like_identity(secret.bytes()))
    return qn::fail(Failure::of(Kind::kNotAnExport));
  auto replaced = session::Session::replace_identity(data_dir, sealer, secret.bytes());
  if (replaced) return {};
  // The session's own, later verdict on the bytes gets the same answer as the check above; the
  // remaining errors count as failures to save and carry their text.
  if (std::holds_alternative<session::VaultError::NotAnIdentity>(replaced.error().value)) {
    return qn::fail(Failure::of(Kind::kNotAnExport));
  }
  return qn::fail(Failure::not_saved(replaced.error().text()));
}

Result<void> start_over(const std::string& data_dir, const session::KeystoreSealer& sealer) {
  auto made = session::Session::start_over(data_dir, sealer);
  if (!made) return qn::fail(Failure::not_saved(made.error().text()));
  return {};
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Index 0 is the program path and stays whatever it looks like. Every other argument is tested
    // by itself, so {"app", "--hidden", "x"} becomes {"app", "x"}.
    if (i > 0 && (arguments[i] == "--hidden" || links::link_in({"", arguments[i]}))) continue;
    kept.push_back(arguments[i]);
  }
  return kept;
}

// Reads the arguments back from the kernel, filters them through restart_arguments and calls
// execv. On success nothing after that call runs, so the lines below it serve the failure alone.
std::string restart_in_place() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  // Each argument in cmdline ends with a NUL: "app\0--hidden\0" gives two arguments, and the loop
  // ends when start reaches the size. Two NULs in a row give an empty argument, which is kept so
  // that the ones after it do not shift.
  for (std::size_t start = 0; start < line.size();) {
    const auto end = line.find('\0', start);
    arguments.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (arguments.empty()) return "the program's arguments cannot be read";
  const auto kept = restart_arguments(arguments);
  std::vector<char*> argv;
  // The pointers lead into the strings of kept, which must stay unchanged until execv has run.
  // execv takes char* but does not write through it, hence the cast.
  for (const auto& a : kept) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  // Nothing of this image's descriptors goes on into the next: the bus
  // connection among them ends, and the new image takes the name anew.
  syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  // A signal mask survives execv, so without this the new image would start with whatever this
  // thread has blocked. The old mask is put back if execv returns.
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &none, &before);
  ::execv("/proc/self/exe", argv.data());
  // Taken first, before another call can change errno.
  const std::string error = std::error_code(errno, std::generic_category()).message();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return error;
}

}  // namespace ostrelid::identity_commands

namespace ostrelid::commands {
namespace {

using people::Failure;
using Kind = Failure::Kind;
namespace ic = identity_commands;

constexpr std::string_view kNoPeople = "the identity is not available in this program";

Answer failed(const Failure& failure) { return Answer::failure(people::failure_json(failure)); }

Answer answer_of(const ic::Result<void>& outcome) {
  return outcome ? Answer::value(nullptr) : failed(outcome.error());
}

// The text of a blocking task that failed.
std::string task_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("the task failed: ") + e.what();
  } catch (...) {
    return "the task failed";
  }
}

// The parameters are taken by value because the coroutine outlives the command that spawned it.
// Each path responds once.
runtime::Task<void> export_task(std::shared_ptr<people::People> people, Responder respond) {
  auto session = co_await people->session();
  if (!session) {
    respond(failed(session.error()));
    co_return;
  }
  const auto folder = attachments::export_folder();
  if (!folder) {
    respond(failed(Failure::not_saved("unknown path")));
    co_return;
  }
  Answer answer;
  try {
    // The lambda refers to folder in the coroutine's frame, which stays alive while the co_await
    // below is suspended.
    auto work = [s = *session, &folder] {
      auto exported = ic::export_to(*s, *folder);
      return exported ? Answer::value(ic::to_json(*exported)) : failed(exported.error());
    };
    answer = co_await people->runtime().blocking(work);
  } catch (...) {
    answer = failed(Failure::not_saved(task_failure(std::current_exception())));
  }
  // Outside the try block, so that an exception from respond itself cannot lead to a second
  // answer.
  respond(std::move(answer));
}

// vault_task runs work on the blocking pool in the vault's turn.
template <class F>
runtime::Task<void> vault_task(std::shared_ptr<people::People> people, F work, Responder respond) {
  // Held in the frame until the coroutine ends, so the turn covers both the work and the answer.
  auto turn = co_await people->vault_turn();
  Answer answer;
  try {
    answer = co_await people->runtime().blocking(work);
  } catch (...) {
    answer = failed(Failure::not_saved(task_failure(std::current_exception())));
  }
  respond(std::move(answer));
}

}  // namespace

void identity_export(AppHandle& app, const Responder& respond) {
  auto people = app.states().get<people::People>();
  if (!people) return respond(failed(Failure::no_identity(std::string(kNoPeople))));
  // Fetched before people is moved into the task, which leaves the local pointer null.
  auto& rt = people->runtime();
  rt.spawn(export_task(std::move(people), respond));
}

void identity_import(AppHandle& app, const Call& call, const Responder& respond) {
  const auto* raw = std::get_if<RawBody>(&call.payload);
  if (!raw) return respond(failed(Failure::of(Kind::kNotAnExport)));
  auto people = app.states().get<people::People>();
  if (!people) return respond(failed(Failure::no_identity(std::string(kNoPeople))));
  // The closure owns copies of all it needs, since it runs after this command has returned and
  // call may be gone. A missing "code" header becomes an empty code and is left to import_from to
  // judge.
  auto work = [file = raw->bytes, code = header_text(*raw, "code").value_or(""),
               dir = people->data_dir(), sealer = people->sealer()] {
    return answer_of(ic::import_from(file, code, dir, sealer));
  };
  auto& rt = people->runtime();
  rt.spawn(vault_task(std::move(people), std::move(work), respond));
}

void identity_start_over(AppHandle& app, const Responder& respond) {
  auto people = app.states().get<people::People>();
  if (!people) return respond(failed(Failure::no_identity(std::string(kNoPeople))));
  auto work = [dir = people->data_dir(), sealer = people->sealer()] {
    return answer_of(ic::start_over(dir, sealer));
  };
  auto& rt = people->runtime();
  rt.spawn(vault_task(std::move(people), std::move(work), respond));
}

void app_restart(AppHandle&, const Responder& respond) {
  // Reached only when the restart failed; after a successful one this process image no longer
  // exists to answer.
  respond(Answer::failure(nlohmann::ordered_json(ic::restart_in_place())));
}

}  // namespace ostrelid::commands
