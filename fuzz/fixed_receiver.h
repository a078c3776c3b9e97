// The receiver of the chat item targets: the identity of the committed
// fixture, the same in every run, so that the committed seeds (seed_tool
// seals them for it) carry signatures and pair MACs that hold and a run
// reaches the code behind the proof. A receiver made at run time would
// refuse every seed at the proof.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/crypto/tests/test_util.h"
#include "engine_binding/identity.h"

namespace ostrelid::fuzz {

inline const qn::identity::Identity& fixed_receiver() {
  static const qn::identity::Identity* id = [] {
    std::ifstream in(std::string(OSTRELID_FIXTURES) + "/sealed/identity.hex");
    const std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto loaded = qn::identity::Identity::from_bytes(qn::test::unhex(hex));
    if (!loaded.ok()) std::abort();
    return new qn::identity::Identity(std::move(*loaded));
  }();
  return *id;
}

}  // namespace ostrelid::fuzz
