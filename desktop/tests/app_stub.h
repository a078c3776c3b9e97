// The least of a running application that command bodies need: a data
// directory and the managed states.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/commands/router.h"

namespace ostrelid::testing {

class AppStub final : public commands::AppHandle {
 public:
  std::optional<std::string> data_dir(std::string&) override { return dir; }
  commands::States& states() override { return registry; }
  std::shared_ptr<commands::Channel> channel(std::uint64_t) override { return nullptr; }
  void exit(int) override {}
  std::string dir;
  commands::States registry;
};

}  // namespace ostrelid::testing
