// The identity commands: the identity sealed into a transfer file with a
// one-time code, such a file put in place of the stored identity, a new
// identity where the stored one no longer opens, and the restart in place
// that brings what was stored into use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/session.h"
#include "desktop/commands/router.h"
#include "desktop/core/people.h"
#include "engine/base/result.h"

namespace ostrelid::identity_commands {

struct ExportedIdentity {
  std::string path;  // invalid UTF-8 replaced
  std::string code;
};
nlohmann::ordered_json to_json(const ExportedIdentity& exported);

template <class T>
using Result = qn::Result<T, people::Failure>;

// export_to seals the session's identity with a fresh code into a new file
// in folder, "ostrelid-identity-<today>.zip" or the next free "-N" name.
// Blocks.
Result<ExportedIdentity> export_to(const session::Session& session,
                                   const std::filesystem::path& folder);

// import_from opens the transfer file with code and seals what it holds
// into the vault of data_dir, the old vault kept beside it. Blocks; the
// caller holds the vault's turn.
Result<void> import_from(std::span<const std::uint8_t> file, const std::string& code,
                         const std::string& data_dir, const session::KeystoreSealer& sealer);

// start_over makes a new identity when the stored one does not open, the
// old vault kept as ".unopened". Blocks; the caller holds the vault's turn.
Result<void> start_over(const std::string& data_dir, const session::KeystoreSealer& sealer);

// restart_arguments: the arguments of a restart, the program's own less
// "--hidden" and any "qn" link (the program path kept).
std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments);

// restart_in_place executes this program again in this process with its
// restart arguments; it returns only when that failed, with the error.
std::string restart_in_place();

}  // namespace ostrelid::identity_commands

namespace ostrelid::commands {

// The commands as the router runs them: the export awaits the identity
// session; the import and the start over need none and take the vault's
// turn; the restart answers only its failure.
void identity_export(AppHandle& app, const Responder& respond);
void identity_import(AppHandle& app, const Call& call, const Responder& respond);
void identity_start_over(AppHandle& app, const Responder& respond);
void app_restart(AppHandle& app, const Responder& respond);

}  // namespace ostrelid::commands
