/*
 * Compares four chat labels with literal strings, so an edited constant fails here.
 */
#include <gtest/gtest.h>

#include "core/chat/auth.h"

namespace ostrelid::chat::auth {
namespace {

TEST(ChatAuth, LabelsArePinned) {
  // The closing colon is part of the compared text.
  EXPECT_EQ(kDhCardLabel, "ostrelid-dh-card-v1:");
  EXPECT_EQ(kPqCardLabel, "ostrelid-pq-card-v1:");
  EXPECT_EQ(kChatKeyV1Label, "ostrelid-chat-key-v1:");
  EXPECT_EQ(kChatKeyV2Label, "ostrelid-chat-key-v2:");
}

}  // namespace
}  // namespace ostrelid::chat::auth
