// Delivery acknowledgements when a direct link opens: contacts get them;
// a stranger who wrote earlier and a blocked peer get none.
#include <gtest/gtest.h>

#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/core/tests/core_fixture.h"
#include "desktop/core/wiring.h"

namespace ostrelid::chats {
namespace {

using chat::messenger::testing::ChatStack;
using chat::messenger::testing::entry;
using chat::messenger::testing::posts;
using chat::messenger::testing::test_server;
using testing::RecordingApp;
using testing::wait_for;

TEST(LinkAcks, OnlyContactsAreAcknowledged) {
  auto server = test_server();
  // Declared before the runtime and so destroyed after it, because the spawned pump keeps a
  // reference to it.
  RecordingApp app;
  runtime::Runtime rt(4);
  auto open = [&](const std::string& name) {
    return ChatStack::open(rt, testing::test_dir(name), {.servers = {entry(*server)}});
  };
  auto me = open("me");
  auto stranger = open("stranger");
  auto blocked = open("blocked");
  auto contact = open("contact");
  ASSERT_TRUE(me && stranger && blocked && contact);
  for (auto* s : {me.get(), stranger.get(), blocked.get(), contact.get()})
    ASSERT_TRUE(wait_for([&] { return rt.block_on(s->registered()); }));
  // Only this peer becomes a contact; the other two differ from it in nothing else until one is
  // blocked.
  ASSERT_TRUE(me->session().add_contact(contact->hex(), "C").ok());

  for (auto* s : {stranger.get(), blocked.get(), contact.get()})
    ASSERT_TRUE(rt.block_on(s->messenger().send_text_as(me->fingerprint(), "hi", false)).ok());
  // All three lines must be stored before the block and the link events, so that each peer has a
  // line that could be acknowledged.
  ASSERT_TRUE(wait_for([&] {
    return me->lines(stranger->fingerprint()).size() == 1 &&
           me->lines(blocked->fingerprint()).size() == 1 &&
           me->lines(contact->fingerprint()).size() == 1;
  }));
  // Blocking waits until the line has arrived, which gives a blocked peer who wrote earlier.
  ASSERT_TRUE(me->session().block(blocked->hex()));

  // Counts the server's posts for one peer. The totals taken here are baselines, so the checks
  // below look only at what the pump adds.
  const auto before = [&](ChatStack& s) { return posts(*server, s.fingerprint().uri()).size(); };
  const std::size_t to_stranger = before(*stranger), to_blocked = before(*blocked),
                    to_contact = before(*contact);
  auto conversations =
      conversations::Conversations::make(me->shared_session(), me->shared_messenger());
  auto [tx, rx] = runtime::channel<Fingerprint>();
  rt.spawn(pump_delivery_acks(app, std::make_shared<runtime::Receiver<Fingerprint>>(std::move(rx)),
                              me->shared_session(), conversations));
  // In order: the contact's acknowledgement comes after the others' turns.
  tx.send(stranger->fingerprint());
  tx.send(blocked->fingerprint());
  tx.send(contact->fingerprint());
  ASSERT_TRUE(wait_for([&] { return before(*contact) > to_contact; }));
  // The contact was last in the channel, so by now the two earlier turns are over and an unchanged
  // count means that no acknowledgement went out.
  EXPECT_EQ(before(*stranger), to_stranger);
  EXPECT_EQ(before(*blocked), to_blocked);
  // The post alone shows only that something was sent; the status shows that the contact's side
  // took it as an acknowledgement.
  EXPECT_TRUE(wait_for([&] {
    auto lines = contact->lines(me->fingerprint());
    return lines.size() == 1 && lines[0].status == chat::Status::kDelivered;
  })) << "the contact's line reads delivered";
}

}  // namespace
}  // namespace ostrelid::chats
