#include "engine/call/quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::call::quality {
namespace {

std::vector<std::uint8_t> hex(const std::string& h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(std::stoi(h.substr(i, 2), 0, 16));
  return v;
}

TEST(Report, WireForm) {
  Report r;
  r.caps = 3;
  r.loss = 0x0102;
  r.underrun = 1000;
  r.jitter_ms = 0xABCD;
  r.frames = 65535;
  std::uint8_t buf[13] = {};
  ASSERT_EQ(r.encode(buf, sizeof buf), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 12), hex("0103010203e8abcdffff0000"));
  EXPECT_EQ(r.encode(buf, 11), 0u);
  EXPECT_EQ(r.encode(nullptr, 12), 0u);

  struct Row {
    std::string bytes;
    bool ok;
    std::uint8_t version = 0, caps = 0;
    std::uint16_t loss = 0, frames = 0;
  };
  const Row rows[] = {
      {"0103010203e8abcdffff0000", true, 1, 3, 0x0102, 0xFFFF},
      {"000300000000000000320000", false},                // version 0
      {"0101000000000000003200", false},                  // 11 bytes
      {"020100090000000000320000ee", true, 2, 1, 9, 50},  // 13 bytes, version 2
      {"0100000000000000000000ff", true, 1, 0, 0, 0},     // reserved not checked
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto b = hex(row.bytes);
    Report out;
    ASSERT_EQ(Report::decode(b.data(), b.size(), &out), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(out.version, row.version);
    EXPECT_EQ(out.caps, row.caps);
    EXPECT_EQ(out.loss, row.loss);
    EXPECT_EQ(out.frames, row.frames);
  }
}

TEST(ReceiveWindow, Take) {
  struct Row {
    std::uint32_t played, lost, underruns;
    std::uint16_t loss, underrun, frames;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 0, 0},    {997, 3, 0, 3, 0, 1000},  {1, 1, 0, 500, 0, 2},
      {0, 7, 0, 1000, 0, 7}, {40, 5, 5, 100, 100, 50}, {70000, 0, 0, 0, 0, 65535},
      {2, 0, 1, 0, 333, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.played);
    ReceiveWindow w;
    for (std::uint32_t i = 0; i < row.played; ++i) w.played();
    for (std::uint32_t i = 0; i < row.lost; ++i) w.lost();
    for (std::uint32_t i = 0; i < row.underruns; ++i) w.underrun();
    Report r = w.take(3, 17);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.caps, 3);
    EXPECT_EQ(r.jitter_ms, 17);
    EXPECT_EQ(r.loss, row.loss);
    EXPECT_EQ(r.underrun, row.underrun);
    EXPECT_EQ(r.frames, row.frames);
    EXPECT_EQ(r.reserved, 0);
    // The counts start afresh.
    EXPECT_EQ(w.take(0, 0).frames, 0);
  }
}

// A timed script for the controller: reports, permission changes and ticks
// whose returned mode is checked.
struct Event {
  enum Kind { Report_, Allow, Tick } kind;
  std::uint64_t at;
  std::uint8_t caps = 3;
  std::uint16_t loss = 0;
  std::uint16_t frames = 50;
  int want = 0;  // Tick: expected mode; Allow: 1 allow, 0 forbid
};

Event report(std::uint64_t at, std::uint16_t loss = 0, std::uint8_t caps = 3,
             std::uint16_t frames = 50) {
  return {Event::Report_, at, caps, loss, frames};
}
Event allow(std::uint64_t at, bool a) { return {Event::Allow, at, 3, 0, 0, a ? 1 : 0}; }
Event tick(std::uint64_t at, int want) { return {Event::Tick, at, 3, 0, 0, want}; }

// Clean reports every second over [from, to).
void clean_reports(std::vector<Event>& v, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t t = from; t < to; t += 1000) v.push_back(report(t));
}

void run(const std::string& name, const std::vector<Event>& events, QualityController& c) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(name + " event " + std::to_string(i) + " at " + std::to_string(e.at));
    if (e.kind == Event::Report_) {
      Report r;
      r.caps = e.caps;
      r.loss = e.loss;
      r.frames = e.frames;
      c.on_report(r, e.at);
    } else if (e.kind == Event::Allow) {
      c.set_allowed(e.want == 1, e.at);
    } else {
      ASSERT_EQ(c.tick(e.at), e.want);
    }
  }
}

TEST(QualityController, ClimbsAfterFourCleanSeconds) {
  QualityController c;
  std::vector<Event> ev = {allow(0, true), tick(0, 0)};
  for (std::uint64_t t = 0; t <= 4000; t += 1000) {
    ev.push_back(report(t));
    ev.push_back(tick(t + 999 < 4000 ? t + 999 : 4000, t + 999 < 4000 ? 0 : 1));
  }
  ev.push_back(tick(6999, 1));  // stays wide while reports come
  run("climb", ev, c);
  EXPECT_EQ(c.wide(), 1);
}

TEST(QualityController, NeverWideWithoutBothSides) {
  struct Row {
    std::string name;
    bool allowed;
    std::uint8_t caps;
  };
  for (const Row& row :
       {Row{"peer takes narrowband only", true, 1}, Row{"not allowed here", false, 3},
        Row{"closing report caps 0", true, 0}}) {
    QualityController c;
    std::vector<Event> ev = {allow(0, row.allowed)};
    for (std::uint64_t t = 0; t < 30000; t += 1000) {
      ev.push_back(report(t, 0, row.caps));
      ev.push_back(tick(t + 500, 0));
    }
    run(row.name, ev, c);
    EXPECT_FALSE(c.eligible());
  }
}

// Brings a controller to wideband at 4000 ms.
QualityController wide_at_4000() {
  QualityController c;
  std::vector<Event> ev = {allow(0, true)};
  clean_reports(ev, 0, 5000);
  ev.push_back(tick(4000, 1));
  run("setup", ev, c);
  return c;
}

TEST(QualityController, HeavyLossAndDrops) {
  {
    QualityController c = wide_at_4000();
    run("one heavy report, then a light one: still wide",
        {report(5000, 30), tick(5001, 1), report(6000, 29), tick(6001, 1), report(7000, 30),
         tick(7001, 1), report(8000, 0, 3, 0), tick(8001, 1), report(9000, 200), tick(9001, 1)},
        c);
  }
  {
    QualityController c = wide_at_4000();
    std::vector<Event> ev = {report(5000, 30), report(6000, 31), tick(6001, 0)};
    // First drop: the next climb needs 10 s of clean reports.
    clean_reports(ev, 7000, 18000);
    ev.push_back(tick(16999, 0));
    ev.push_back(tick(17000, 1));
    // Second drop: 20 s.
    ev.push_back(report(18000, 100));
    ev.push_back(report(19000, 100));
    ev.push_back(tick(19001, 0));
    clean_reports(ev, 20000, 41000);
    ev.push_back(tick(39999, 0));
    ev.push_back(tick(40000, 1));
    run("two heavy reports in a row", ev, c);
    EXPECT_EQ(c.hold_ms(), 20000u);
  }
  {
    QualityController c = wide_at_4000();
    // Reports stop after 5000: wide until 7999, narrow at 8000.
    run("silence", {report(5000), tick(7999, 1), tick(8000, 0)}, c);
    EXPECT_EQ(c.hold_ms(), 10000u);
  }
}

TEST(QualityController, HoldDoublesUpToEightySeconds) {
  QualityController c = wide_at_4000();
  std::uint64_t t = 5000;
  const std::uint64_t holds[] = {10000, 20000, 40000, 80000, 80000};
  for (std::uint64_t hold : holds) {
    SCOPED_TRACE(hold);
    // Drop by silence, then climb again after exactly the hold.
    ASSERT_EQ(c.tick(t + 3000), 0);
    EXPECT_EQ(c.hold_ms(), hold);
    t += 4000;
    std::vector<Event> ev;
    clean_reports(ev, t, t + hold + 1000);
    ev.push_back(tick(t + hold - 1, 0));
    ev.push_back(tick(t + hold, 1));
    run("climb", ev, c);
    t += hold;
  }
}

TEST(QualityController, LongStayForgivesDrops) {
  // Drop once (hold 10 s), climb again at 17000, then stay wide.
  auto back_to_wide = [] {
    QualityController c = wide_at_4000();
    std::vector<Event> ev = {report(5000, 50), report(6000, 50), tick(6001, 0)};
    clean_reports(ev, 7000, 17001);
    ev.push_back(tick(17000, 1));
    clean_reports(ev, 18000, 77000);
    run("back to wide", ev, c);
    return c;
  };
  QualityController c = back_to_wide();
  // 59,999 ms after entering wideband nothing is forgiven: a drop doubles.
  run("drop just before a minute", {report(76999, 50), report(76999, 50), tick(77000, 0)}, c);
  EXPECT_EQ(c.hold_ms(), 20000u);

  QualityController d = back_to_wide();
  // The first report 60 s after entering resets the hold to 10 s, so a later
  // drop waits 10 s rather than 20 s.
  run("a minute", {report(77000)}, d);
  run("drop", {report(78000, 50), report(79000, 50), tick(79001, 0)}, d);
  EXPECT_EQ(d.hold_ms(), 10000u);
}

TEST(QualityController, RunsAndPermission) {
  {
    QualityController c;
    std::vector<Event> ev = {allow(0, true)};
    clean_reports(ev, 0, 3000);
    // A report that covers no frames ends the run without counting as heavy.
    ev.push_back(report(3000, 0, 3, 0));
    clean_reports(ev, 4000, 9000);
    ev.push_back(tick(7999, 0));
    ev.push_back(tick(8000, 1));
    run("empty report ends the run", ev, c);
  }
  {
    QualityController c;
    std::vector<Event> ev = {allow(0, true)};
    clean_reports(ev, 0, 3000);
    ev.push_back(report(3000, 10));  // 1 %: not clean
    clean_reports(ev, 4000, 9000);
    ev.push_back(tick(7999, 0));
    ev.push_back(tick(8000, 1));
    run("a 1 % report ends the run", ev, c);
  }
  {
    QualityController c = wide_at_4000();
    // Forbidding wideband leaves it at once and ends the run; the hold is not
    // lengthened, and allowing again needs a fresh clean run.
    std::vector<Event> ev = {allow(5000, false), tick(5000, 0), allow(5500, true)};
    clean_reports(ev, 6000, 11000);
    ev.push_back(tick(9999, 0));
    ev.push_back(tick(10000, 1));
    run("permission withdrawn", ev, c);
    EXPECT_EQ(c.hold_ms(), 4000u);
  }
  {
    QualityController c = wide_at_4000();
    // The peer's closing report (caps 0) makes this side narrowband at once.
    run("closing report", {report(5000, 0, 0, 0), tick(5001, 0)}, c);
    EXPECT_EQ(c.hold_ms(), 4000u);
  }
}

}  // namespace
}  // namespace qn::call::quality
