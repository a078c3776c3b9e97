// The tray's badge, the notices' choices, the call trigger, the unread
// watcher's schedule and outside programs: everything of the background
// that needs no bus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "core/runtime/runtime.h"
#include "desktop/background/badge.h"
#include "desktop/background/notices.h"
#include "desktop/background/unread.h"
#include "desktop/external/spawn.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/tests/test_dir.h"
#include "desktop/words.h"
#include "engine/net/clock.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::background {
namespace {

using chat::ChatLine;
using chat::Kind;

TEST(Badge, DrawsTheDotAndRimOfA32PixelIcon) {
  Picture icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 7)};
  draw_badge(icon);
  const auto at = [&](int x, int y) {
    const auto* p = &icon.rgba[(y * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> red{229, 72, 77, 255}, white{255, 255, 255, 255}, kept{7, 7, 7, 7};
  struct Row {
    int x, y;
    std::vector<int> want;
  };
  // Centre (23.96, 8.04), r = 7.04, rim to 8.8; pixels judged at their centres.
  const Row rows[] = {{23, 7, red},    {23, 8, red},    {17, 8, red},   {16, 8, white},
                      {15, 8, white},  {14, 8, kept},   {23, 0, white}, {31, 8, white},
                      {23, 16, white}, {23, 17, kept},  {30, 2, white}, {29, 5, red},   {31, 0, kept},
                      {0, 0, kept},    {31, 31, kept},  {19, 3, red},   {18, 2, white}};
  for (const auto& row : rows) EXPECT_EQ(at(row.x, row.y), row.want) << row.x << "," << row.y;
}

TEST(Badge, LeavesAnEmptyIconAndShortBuffersAlone) {
  Picture empty{0, 0, {1, 2, 3, 4}};
  draw_badge(empty);
  EXPECT_EQ(empty.rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // A buffer shorter than the size says: only whole pixels inside it change.
  Picture shorter{32, 32, std::vector<std::uint8_t>(8 * 32 * 4 + 2, 0)};
  draw_badge(shorter);
  EXPECT_EQ(shorter.rgba.size(), 8u * 32 * 4 + 2);
  EXPECT_EQ(shorter.rgba[(7 * 32 + 23) * 4], 229);
}

TEST(Badge, TooltipAndPixmapOrder) {
  EXPECT_EQ(tooltip_for(0), "Ostrelid");
  EXPECT_EQ(tooltip_for(3), "Ostrelid \u00b7 Unread: 3");
  Picture one{1, 1, {10, 20, 30, 40}};
  EXPECT_EQ(to_argb(one), (std::vector<std::uint8_t>{40, 10, 20, 30}));
}

ChatLine line(Kind kind, bool mine, std::string text, std::int64_t ttl = 0) {
  ChatLine l = ChatLine::make("id", mine, std::move(text), 1);
  l.kind = kind;
  l.ttl_sec = ttl;
  return l;
}

TEST(Notices, MessageNoticeTable) {
  struct Row {
    const char* what;
    std::vector<ChatLine> lines;
    bool news, preview, lock;
    std::optional<std::string> name;
    std::optional<Notice> want;
  };
  const std::vector<Row> rows = {
      {"text, named", {line(Kind::kText, false, "hi <b>")}, true, true, false, "Ana",
       Notice{"Ana", "hi <b>"}},
      {"disappearing text", {line(Kind::kText, false, "secret", 30)}, true, true, false, "Ana",
       Notice{"Ana", "New message"}},
      {"no name", {line(Kind::kText, false, "hi")}, true, true, false, std::nullopt,
       Notice{"New message", "hi"}},
      {"photo", {line(Kind::kImage, false, "x")}, true, true, false, "Ana",
       Notice{"Ana", "📷 Photo"}},
      {"file", {line(Kind::kFile, false, "a.pdf")}, true, true, false, "Ana",
       Notice{"Ana", "📎 File"}},
      {"location", {line(Kind::kLocation, false, "1,2")}, true, true, false, "Ana",
       Notice{"Ana", "📍 Location"}},
      {"previews off", {line(Kind::kImage, false, "x")}, true, false, false, "Ana",
       Notice{"New message", "Tap to read"}},
      {"app lock", {line(Kind::kText, false, "hi")}, true, true, true, "Ana",
       Notice{"New message", "Tap to read"}},
      {"newest received wins",
       {line(Kind::kImage, false, "p"), line(Kind::kText, false, "one"),
        line(Kind::kText, false, "two"), line(Kind::kText, true, "mine")},
       true, true, false, "Ana", Notice{"Ana", "two"}},
      {"own only", {line(Kind::kText, true, "mine")}, true, true, false, "Ana", std::nullopt},
      {"call and timer", {line(Kind::kCall, false, "Missed call"), line(Kind::kTimer, false, "")},
       true, true, false, "Ana", std::nullopt},
      {"no news", {line(Kind::kText, false, "hi")}, false, true, false, "Ana", std::nullopt},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.message_preview = row.preview;
    s.app_lock = row.lock;
    EXPECT_EQ(message_notice(row.lines, row.news, s, row.name), row.want) << row.what;
  }
}

TEST(Notices, MissedNoticeTable) {
  struct Row {
    ChatLine line;
    bool lock;
    std::optional<std::string> name;
    std::optional<Notice> want;
  };
  const std::vector<Row> rows = {
      {line(Kind::kCall, false, "Missed call"), false, "Ana",
       Notice{"Missed call", "Missed call from Ana"}},
      {line(Kind::kCall, false, "Missed call while busy"), false, "Ana",
       Notice{"Missed call", "Missed call from Ana"}},
      {line(Kind::kCall, false, "Missed call (silenced)"), true, "Ana",
       Notice{"Missed call", "Missed call"}},
      {line(Kind::kCall, false, "Missed call"), false, std::nullopt,
       Notice{"Missed call", "Missed call"}},
      {line(Kind::kCall, false, "Call ended"), false, "Ana", std::nullopt},
      {line(Kind::kCall, true, "Missed call"), false, "Ana", std::nullopt},
      {line(Kind::kText, false, "Missed call"), false, "Ana", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(missed_notice(row.line, row.lock, row.name), row.want) << row.line.text;
}

TEST(Notices, EscapeMarkup) {
  EXPECT_EQ(escape_markup(R"(<b>"a" & 'b'</b>)"),
            "&lt;b&gt;&quot;a&quot; &amp; &apos;b&apos;&lt;/b&gt;");
}

TEST(CallTrigger, Table) {
  using chats::ResendTrigger;
  using Answer = std::optional<std::pair<ResendTrigger, std::string>>;
  struct Row {
    std::optional<std::string> previous;
    const char* phase;
    std::string key;
    Answer want;
  };
  const std::vector<Row> rows = {
      {"a", "idle", "", Answer{{ResendTrigger::kCallDown, "a"}}},
      {"a", "ended", "", Answer{{ResendTrigger::kCallDown, "a"}}},
      {std::nullopt, "idle", "", std::nullopt},
      {std::nullopt, "ended", "", std::nullopt},
      {"a", "active", "a", std::nullopt},
      {std::nullopt, "active", "a", Answer{{ResendTrigger::kCallUp, "a"}}},
      {"a", "active", "b", Answer{{ResendTrigger::kCallUp, "b"}}},
      {"a", "active", "A", Answer{{ResendTrigger::kCallUp, "A"}}},
      {"a", "reconnecting", "a", std::nullopt},
      {std::nullopt, "calling", "a", std::nullopt},
      {"a", "waiting", "a", std::nullopt},
      {"a", "ringing", "a", std::nullopt},
      {"a", "connecting", "b", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(chats::call_trigger(row.previous, row.phase, row.key), row.want)
        << row.phase << " " << row.previous.value_or("-");
}

TEST(Unread, PassesOnlyChangesOfCountOrWindow) {
  UnreadWatcher w;
  EXPECT_EQ(w.pass(0, false), 0u);  // the first pass always
  EXPECT_EQ(w.pass(0, false), std::nullopt);
  EXPECT_EQ(w.pass(3, false), 3u);
  EXPECT_EQ(w.pass(3, true), 3u);  // a new window gets the badge
  EXPECT_EQ(w.pass(3, true), std::nullopt);
  EXPECT_EQ(w.pass(3, false), 3u);
  EXPECT_EQ(w.pass(0, false), 0u);
}

TEST(Unread, WatcherCountsEveryTwoSecondsAndHonoursTheSetting) {
  qn::net::VirtualClock clock;
  runtime::Runtime rt(clock);
  std::int64_t unread = 3;
  bool badge = true, window = false;
  std::vector<std::uint64_t> marks;
  watch_unread(rt, {[&] {
                      settings::Settings s;
                      s.unread_badge = badge;
                      return s;
                    },
                    [&]() -> std::optional<std::int64_t> {
                      if (unread < 0) return std::nullopt;
                      return unread;
                    },
                    [&] { return window; }, [&](std::uint64_t n) { marks.push_back(n); }});
  rt.run_until_idle();
  EXPECT_EQ(marks, (std::vector<std::uint64_t>{3}));
  badge = false;
  rt.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(marks.size(), 1u);  // not before the period
  rt.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(marks, (std::vector<std::uint64_t>{3, 0}));
  badge = true;
  unread = -1;  // a store error counts as none
  rt.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(marks, (std::vector<std::uint64_t>{3, 0}));
  unread = 2;
  window = true;
  rt.advance(std::chrono::milliseconds(2000));
  window = false;
  rt.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(marks, (std::vector<std::uint64_t>{3, 0, 2, 2}));
}

TEST(Spawn, MissingProgramStartsNothing) {
  EXPECT_FALSE(external::spawn("ostrelid-no-such-program", std::nullopt));
  EXPECT_FALSE(external::spawn("/nonexistent/ostrelid", std::string("x")));
}

TEST(Spawn, OneArgumentArrivesWholeAndNoZombieStays) {
  testing::TestDir dir;
  const std::string script = dir.path() + "/record";
  const std::string out = dir.path() + "/args";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " << out << ".tmp && mv " << out << ".tmp "
      << out << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string argument = R"(two words "quoted" 'and' $HOME;)";
  ASSERT_TRUE(external::spawn(script, argument));
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return std::filesystem::exists(out); }, 10000));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1|" + argument);
  // The child was never ours to wait for: nothing of it is left under us.
  EXPECT_TRUE(qn::net::testing::wait_for([] { return e2e::children_of(getpid()).empty(); }, 5000));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child at all, live or zombie
}

}  // namespace
}  // namespace ostrelid::background
