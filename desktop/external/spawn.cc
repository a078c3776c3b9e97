#include "desktop/external/spawn.h"

#include <glib.h>

#include <vector>

namespace ostrelid::external {

bool spawn(const std::string& program, const std::optional<std::string>& argument) {
  if (program.empty()) return false;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  if (argument) argv.push_back(const_cast<char*>(argument->c_str()));
  argv.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib adds a child watch that reaps
  // it on the main context: no zombie is left behind.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL |
                                              G_SPAWN_STDIN_FROM_DEV_NULL);
  GError* error = nullptr;
  const gboolean started =
      g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
  return started == TRUE;
}

}  // namespace ostrelid::external
