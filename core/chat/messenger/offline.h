// Posting sealed chat items to a peer's mailbox: window by window (one at a
// time up to 8 items, 6 at once from 9), each item with up to three
// attempts. The count that comes back is the accepted prefix: an item after
// a failed one is not counted even when the server took it, so its line is
// sent again later and the receiver drops the repeated id.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"

namespace ostrelid::chat::offline {

inline constexpr int kAttempts = 3;
inline constexpr std::size_t kSmallBatch = 8;
inline constexpr std::size_t kWideWindow = 6;

// Post: one attempt at posting item i; true when the server took it.
using Post = std::function<runtime::Task<bool>(std::size_t i)>;
using OnAccepted = std::function<void()>;

// retry_pause: max(n, 1) x 300 ms, the pause after failed attempt n.
std::chrono::milliseconds retry_pause(int n);

// accepted_prefix: the number of leading true values.
std::size_t accepted_prefix(const std::vector<bool>& results);

// retrying: post(i) up to three times, pausing on the runtime's clock.
runtime::Task<bool> retrying(runtime::Runtime& rt, Post post, std::size_t i);

// deliver_all posts `count` items and gives the accepted prefix;
// on_accepted runs once per accepted item, after its window has finished.
// The items of one window run at the same time; an aborted delivery aborts
// them too.
runtime::Task<std::size_t> deliver_all(runtime::Runtime& rt, std::size_t count, Post post,
                                       OnAccepted on_accepted);

}  // namespace ostrelid::chat::offline
