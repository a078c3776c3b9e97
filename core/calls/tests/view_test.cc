// The call view's JSON for every phase, the outcome texts and the sound
// choice, as tables.
#include <gtest/gtest.h>

#include "core/calls/sounds.h"
#include "core/calls/view.h"

namespace ostrelid::calls {
namespace {

using K = CallFailure::Kind;
using V = CallView;

// Every keyed view in the tables shares this text. At namespace scope the captureless lambda in
// the sound table can use it too.
const std::string kKey(64, 'a');

// Each row compares the whole string, so field names, field order and the absence of spaces are
// all pinned. Renaming or reordering a field in to_json fails here even though the JSON would
// still parse to the same values.
TEST(CallViewJson, EveryPhaseAsGoldenText) {
  const std::pair<CallView, std::string> rows[] = {
      {{V::Idle{}}, R"({"phase":"idle"})"},
      {{V::Waiting{}}, R"({"phase":"waiting"})"},
      {{V::Calling{kKey, "ringing"}}, R"({"phase":"calling","key":")" + kKey + R"(","progress":"ringing"})"},
      {{V::Ringing{kKey}}, R"({"phase":"ringing","key":")" + kKey + R"("})"},
      {{V::Connecting{kKey}}, R"({"phase":"connecting","key":")" + kKey + R"("})"},
      {{V::Active{kKey, "a b c d", "host -> host", -5, true, ""}},
       R"({"phase":"active","key":")" + kKey +
           R"(","words":"a b c d","route":"host -> host","sinceMs":-5,"postQuantum":true,"audioProblem":""})"},
      {{V::Active{kKey, "", "r", 1766040000000, false, "no \"mic\"\\\x01"}},
       R"({"phase":"active","key":")" + kKey +
           R"(","words":"","route":"r","sinceMs":1766040000000,"postQuantum":false,"audioProblem":"no \"mic\"\\\u0001"})"},
      {{V::Reconnecting{kKey, 0, 3, false}},
       R"({"phase":"reconnecting","key":")" + kKey + R"(","attempt":0,"of":3,"moved":false})"},
      {{V::Reconnecting{kKey, 3, 3, true}},
       R"({"phase":"reconnecting","key":")" + kKey + R"(","attempt":3,"of":3,"moved":true})"},
      {{V::Ended{kKey, "Call\n\t"}}, R"({"phase":"ended","key":")" + kKey + R"(","why":"Call\n\t"})"},
  };
  for (const auto& [view, json] : rows) EXPECT_EQ(to_json(view), json);
  // A refusal is a bare JSON string, not an object, so the quotes belong to the expected text.
  EXPECT_EQ(to_json(DialRefused::InACall), "\"InACall\"");
  EXPECT_EQ(to_json(DialRefused::NoSuchPerson), "\"NoSuchPerson\"");
}

// The columns are the kind, the text for an outgoing attempt and the text for an incoming one.
// Incoming attempts tell just Canceled apart, as a missed call. The last four rows have no case of
// their own in failure_text and check its default branch.
TEST(CallOutcome, FailureTextsByDirection) {
  const std::tuple<K, std::string_view, std::string_view> rows[] = {
      {K::Canceled, "Call canceled", "Missed call"},
      {K::Declined, "Call declined", "Call failed"},
      {K::Busy, "They were busy", "Call failed"},
      {K::NoAnswer, "No answer", "Call failed"},
      {K::NotConnected, "Couldn't connect", "Call failed"},
      {K::Unreachable, "Couldn't reach them", "Call failed"},
      {K::NotRegistered, "Couldn't reach them", "Call failed"},
      {K::NoNetwork, "No connection", "Call failed"},
      {K::NotTheirKey, "Call failed", "Call failed"},
      {K::RelayGatherFailed, "Call failed", "Call failed"},
      {K::GatherFailed, "Call failed", "Call failed"},
      {K::BadOffer, "Call failed", "Call failed"},
  };
  for (const auto& [kind, out, in] : rows) {
    // The kind is printed as a number, so a failing row can be found in the table.
    EXPECT_EQ(failure_text(kind, true), out) << static_cast<int>(kind);
    EXPECT_EQ(failure_text(kind, false), in) << static_cast<int>(kind);
  }
}

// Each row is one change of view with the two sound settings and the cue expected for it. The cue
// depends on the phase left as well as on the one entered: with both settings on, ending from
// ringing, waiting, idle or ended expects Stop, while ending from active, connecting, reconnecting
// or calling expects a tone.
TEST(SoundCue, Table) {
  using S = SoundCue;
  // The three Calling views differ just in progress, because that text alone changes the cue:
  // "calling" to "ringing" expects Ringback, and "ringing" to "accepted" expects Stop.
  const V idle{V::Idle{}}, waiting{V::Waiting{}}, ringing{V::Ringing{kKey}},
      connecting{V::Connecting{kKey}}, active{V::Active{kKey, "", "", 0, false, ""}},
      again{V::Reconnecting{kKey, 1, 3, false}}, calling{V::Calling{kKey, "calling"}},
      rb{V::Calling{kKey, "ringing"}}, accepted{V::Calling{kKey, "accepted"}};
  // The why is a parameter because it selects the tone: from the same ringing call, "Call
  // canceled" expects EndTone and "No answer" expects FailTone.
  auto ended = [](std::string why) { return V{V::Ended{kKey, std::move(why)}}; };
  struct Row {
    V prev, next;
    // Turning a setting off gives Stop in place of its sound. Without ringback, "calling" to
    // "ringing" stops; without end_tone, both the EndTone and the FailTone cases stop.
    bool ringback, end_tone;
    S cue;
  };
  const Row rows[] = {
      {ended("Call"), idle, true, true, S::Keep},
      {active, idle, true, true, S::Stop},
      {ringing, idle, true, true, S::Stop},
      {calling, rb, true, true, S::Ringback},
      {calling, rb, false, true, S::Stop},
      {rb, rb, true, true, S::Keep},
      {rb, accepted, true, true, S::Stop},
      {idle, calling, true, true, S::Stop},
      {idle, ringing, true, true, S::Ring},
      {ringing, ringing, true, true, S::Keep},
      {active, ended("Call"), true, true, S::EndTone},
      {connecting, ended("Missed call"), true, true, S::EndTone},
      {again, ended("Call dropped"), true, true, S::EndTone},
      {active, ended("Call"), true, false, S::Stop},
      {rb, ended("Call canceled"), true, true, S::EndTone},
      {rb, ended("No answer"), true, true, S::FailTone},
      {calling, ended("They were busy"), true, true, S::FailTone},
      {calling, ended("Couldn't connect"), true, true, S::FailTone},
      {calling, ended("Couldn't reach them"), true, true, S::FailTone},
      {calling, ended("Call declined"), true, true, S::FailTone},
      {calling, ended("No connection"), true, true, S::FailTone},
      {calling, ended("Call failed"), true, true, S::FailTone},
      {calling, ended("Call failed"), true, false, S::Stop},
      {ringing, ended("Missed call"), true, true, S::Stop},
      {waiting, ended("Call"), true, true, S::Stop},
      {idle, ended("Call"), true, true, S::Stop},
      {ended("Call"), ended("Call"), true, true, S::Stop},
      {idle, waiting, true, true, S::Stop},
      {ringing, connecting, true, true, S::Stop},
      {connecting, active, true, true, S::Stop},
      {active, again, true, true, S::Stop},
  };
  // Counts from zero for the failure message: row 3 is the change from "calling" to "ringing" with
  // ringback on.
  int i = 0;
  for (const Row& r : rows) {
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every row that fails.
    EXPECT_EQ(sounds::cue(r.prev, r.next, r.ringback, r.end_tone), r.cue)
        << "row " << i << ": " << to_json(r.prev) << " -> " << to_json(r.next);
    ++i;
  }
}

}  // namespace
}  // namespace ostrelid::calls
