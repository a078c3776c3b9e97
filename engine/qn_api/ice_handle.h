// The ICE handle behind the C interface, for the call functions that make a
// call over its agent.
#pragma once

#include <memory>

#include "engine/ice/ice_agent.h"
#include "engine/qn_api/qn_api.h"

struct qn_ice {
  // Shared with every call made over the handle.
  std::shared_ptr<qn::ice::IceAgent> agent;
  qn::ice::IceAgent::Config config;
  bool gathered = false;
  qn_ice_candidate_fn callback = nullptr;
  void* callback_user = nullptr;
};
