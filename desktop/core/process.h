// The process's asynchronous runtime: worker threads and a blocking pool
// that run the core stack, its tasks and the command bodies that reach it.
// Made on first use and never torn down: the core has no shutdown, its
// tasks end with the process.
#pragma once

#include "core/runtime/runtime.h"

namespace ostrelid::chats {

runtime::Runtime& process_runtime();

}  // namespace ostrelid::chats
