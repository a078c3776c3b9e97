// One chat stack with its facade and a recording carrier, its mailbox
// tasks off: the facade's own operations, settle and backup on a real
// SQLite file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/conversations.h"
#include "core/conversations/testing/recording_outgoing.h"
#include "engine/net/testing/test_helpers.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::conversations::testing {

// key: a 64-hex peer key made of one digit.
inline std::string key(char digit) { return std::string(64, digit); }

class OneStack {
 public:
  OneStack(runtime::Runtime& rt, const std::string& dir,
           const rendezvous::testing::RendezvousServer& server) {
    chat::messenger::testing::ChatStackOptions options;
    options.servers = {chat::messenger::testing::entry(server)};
    options.tasks = false;
    stack = chat::messenger::testing::ChatStack::open(rt, dir, options);
    conversations = Conversations::make(stack->shared_session(), stack->shared_messenger());
    outgoing = std::make_shared<RecordingOutgoing>(stack->shared_messenger());
    conversations->set_outgoing(outgoing);
  }

  // line records a received (or own) TEXT line at a given stamp.
  ChatLine put(const std::string& thread, const std::string& id, std::int64_t at_us,
               bool mine = false) {
    ChatLine l = ChatLine::make(id, mine, "text " + id, at_us / 1000);
    l.at_us = at_us;
    EXPECT_TRUE(stack->messenger().history()->store().upsert(thread, l));
    return l;
  }
  void befriend(const std::string& k, const std::string& name = "Friend") {
    ASSERT_TRUE(stack->session().restore_contact(k, name, false));
  }

  std::unique_ptr<chat::messenger::testing::ChatStack> stack;
  std::shared_ptr<Conversations> conversations;
  std::shared_ptr<RecordingOutgoing> outgoing;
};

}  // namespace ostrelid::conversations::testing
