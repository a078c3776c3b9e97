/*
 * Checks that the channel headers compile and a new channel is inactive.
 */
#include <gtest/gtest.h>
#include "engine/call/video/tests/frame_injector.h"
#include "engine/call/video/video_channel.h"
TEST(Smoke, Builds) { qn::call::video::VideoChannel c; EXPECT_FALSE(c.active); }
