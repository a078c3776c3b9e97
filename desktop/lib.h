// The program's start: the application shell with its single-instance
// guard, the setup step, second launches and opened links.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrelid {

// run builds the application and runs its event loop; answers the
// process's exit status.
int run(int argc, char** argv);

// data_directory answers the per-user application data directory, made
// private to the user (0700), or none with the reason in error.
std::optional<std::string> data_directory(std::string& error);

}  // namespace ostrelid
