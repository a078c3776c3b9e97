// Outside programs (a file opener, a sound settings panel) started detached
// from the process.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::external {

// spawn starts program (a bare name is looked up on PATH) with the one
// argument when given, as an argument vector and never through a shell,
// with its standard streams on the null device. It never waits for the
// child; GLib reaps it. Answers false when it could not be started.
bool spawn(const std::string& program, const std::optional<std::string>& argument);

}  // namespace ostrelid::external
