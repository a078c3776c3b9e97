// A live engine call on loopback whose device audio runs over devices that
// open but play nothing: what the quality and voice commands look at.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/calls.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/tests/call_pair.h"

namespace ostrelid::testing {

struct DeviceCall {
  media::testing::FakeHost host;
  CallPair pair;
  std::unique_ptr<calls::MediaHandle> handle;

  // start: device audio on a's call over route, then both calls in call.
  ::testing::AssertionResult start(const std::string& route) {
    host.default_in = media::testing::fake("mic", true, false);
    host.default_out = media::testing::fake("spk", false, true);
    media::audio::Options devices;
    devices.host = &host;
    auto started = calls::DeviceAudio(devices).start(pair.a, route);
    if (!started) return ::testing::AssertionFailure() << started.error();
    handle = std::move(started).value();
    pair.start();
    if (!pair.in_call()) return ::testing::AssertionFailure() << "not in call";
    return ::testing::AssertionSuccess();
  }
};

}  // namespace ostrelid::testing
