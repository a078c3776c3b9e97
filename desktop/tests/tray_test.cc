// The tray item and the shell's notifications on a private session bus: a
// fake status-notifier watcher reads the item, dbusmock's server takes the
// notifications.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "desktop/background/notices.h"
#include "desktop/background/tray.h"
#include "desktop/commands/router.h"
#include "desktop/e2e/bus_lab.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/tests/app_stub.h"
#include "desktop/tests/test_dir.h"
#include "desktop/words.h"

namespace ostrelid::background {
namespace {

using e2e::BusClient;
using e2e::pump_until;
using e2e::printed;

// Puts the tray item and the notices on a private session bus and checks what other programs there
// would get. The suite starts one Desktop and points DBUS_SESSION_BUS_ADDRESS at it before a test
// asks GLib for the session bus, because GLib shares one such connection across the process. A
// BusClient then reads properties, opens the menu and clicks, while a NotificationDaemon records
// the notes sent. Effects that arrive later are awaited with pump_until.
class OnBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new e2e::Desktop();
    // With a lab that did not start the variable is left alone, since address() throws when the
    // entry is missing; SetUp then fails each test.
    if (desktop->ready())
      setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(desktop->ready()); }
  static std::string address() { return desktop->env().at("DBUS_SESSION_BUS_ADDRESS"); }
  static e2e::Desktop* desktop;
};
e2e::Desktop* OnBus::desktop = nullptr;

using testing::AppStub;

// The ARGB bytes of one pixel of the item's picture.
std::vector<int> pixel(BusClient& client, const std::string& owner, int x, int y) {
  GVariant* pixmaps = client.property(owner, kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  if (pixmaps == nullptr || g_variant_n_children(pixmaps) == 0) return {};
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // The @ hands over the byte array as a new reference, which is released below.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  // The pointer leads into the variant's own memory, so the bytes have to be copied before the
  // unref.
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  std::vector<int> out;
  // Rows follow one another with four bytes a pixel: in a picture 32 wide, (23, 8) starts at (8 *
  // 32 + 23) * 4 = 1116.
  const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
  // A point outside the data gives an empty vector, which equals none of the expected colours.
  if (at + 4 <= n) out = {data[at], data[at + 1], data[at + 2], data[at + 3]};
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  return out;
}

TEST_F(OnBus, TrayItemRegistersServesItsMenuAndActs) {
  testing::TestDir dir;
  words::start(dir.path(), "en");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  int shows = 0, quits = 0;
  std::string error;
  // The picture is fully transparent, 32 * 32 * 4 = 4096 zero bytes, so whatever a badge paints on
  // it stands out.
  auto tray = Tray::build(bus, {[&] { ++shows; }, [&] { ++quits; }},
                          Picture{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)}, error);
  ASSERT_TRUE(tray) << error;
  // The item is addressed by the connection's unique name, so the client needs no well-known name
  // for it.
  const std::string owner = g_dbus_connection_get_unique_name(bus);

  // A watcher that comes after the item still gets it.
  e2e::FakeWatcher watcher(address());
  ASSERT_TRUE(watcher.owned());
  ASSERT_TRUE(pump_until([&] { return !watcher.registered().empty(); }, 10000));
  EXPECT_EQ(watcher.registered()[0], std::make_pair(owner, owner));

  BusClient client(address());
  const std::string item = "org.kde.StatusNotifierItem";
  EXPECT_EQ(printed(client.property(owner, kItemPath, item, "Title")), "'Ostrelid'");
  EXPECT_EQ(printed(client.property(owner, kItemPath, item, "Id")), "'main'");
  EXPECT_EQ(printed(client.property(owner, kItemPath, item, "Status")), "'Active'");
  // The fields are icon name, pictures, title and text; only the title is filled.
  EXPECT_EQ(printed(client.property(owner, kItemPath, item, "ToolTip")),
            "('', [], 'Ostrelid', '')");

  auto entries = client.menu(owner, kMenuPath);
  // The separator counts as an entry and shows as "-".
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "Open Ostrelid");
  EXPECT_EQ(entries[1].first, "-");
  EXPECT_EQ(entries[2].first, "Quit Ostrelid");

  // Left click, then the two entries; the other clicks do nothing.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"})
    printed(client.call(owner, kItemPath, item, method, g_variant_new("(ii)", 1, 1)));
  // Three methods were called but only Activate may raise the count; a 2 or 3 would mean that
  // another click opens the window too.
  EXPECT_EQ(shows, 1);
  // Clicks go by the id that the menu reported, not by position.
  const auto click = [&](int id) { client.click(owner, kMenuPath, id); };
  click(entries[0].second);
  ASSERT_TRUE(pump_until([&] { return shows == 2; }, 5000));
  click(entries[2].second);
  ASSERT_TRUE(pump_until([&] { return quits == 1; }, 5000));
  // Quitting must not bring the window up on its way.
  EXPECT_EQ(shows, 2);

  // The language command retitles both entries at once; an unknown code
  // leaves them.
  AppStub app;
  app.dir = dir.path();
  // The language command reaches the menu through the registry, so the tray's entries have to be
  // placed there first.
  app.registry.manage(tray->items());
  const auto language = [&](const char* code) {
    commands::Call call{"window_language", nlohmann::json{{"lang", code}}};
    commands::dispatch_command(app, call, [](commands::Answer) {});
  };
  language("fr");
  // The menu is fetched anew each time, as the entries read earlier are only copies.
  entries = client.menu(owner, kMenuPath);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "Ouvrir Ostrelid");
  EXPECT_EQ(entries[2].first, "Quitter Ostrelid");
  language("de");
  entries = client.menu(owner, kMenuPath);
  EXPECT_EQ(entries[0].first, "Ouvrir Ostrelid");
  EXPECT_EQ(entries[2].first, "Quitter Ostrelid");
  // g_bus_get_sync gives the caller a reference of its own; dropping it does not end a connection
  // that others still hold.
  g_object_unref(bus);
}

TEST_F(OnBus, UnreadCountReachesTooltipPictureAndLauncher) {
  testing::TestDir dir;
  words::start(dir.path(), "en");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string error;
  auto tray = Tray::build(bus, {[] {}, [] {}},
                          Picture{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)}, error);
  ASSERT_TRUE(tray) << error;
  const std::string owner = g_dbus_connection_get_unique_name(bus);
  BusClient client(address());
  // Subscribed before the first change, or its signal would go by unheard.
  client.subscribe("com.canonical.Unity.LauncherEntry", "Update");
  const std::string item = "org.kde.StatusNotifierItem";
  // Colours are in ARGB order, so red here is opaque with 229, 72, 77.
  const std::vector<int> plain{0, 0, 0, 0}, red{255, 229, 72, 77}, white{255, 255, 255, 255};

  tray->mark_unread(3, true);
  EXPECT_EQ(printed(client.property(owner, kItemPath, item, "ToolTip")),
            "('', [], 'Ostrelid \u00b7 Unread: 3', '')");
  // Three probes: inside the badge, on the white at its top edge, and in the far lower corner,
  // which the badge must leave as it was.
  EXPECT_EQ(pixel(client, owner, 23, 8), red);
  EXPECT_EQ(pixel(client, owner, 23, 0), white);
  EXPECT_EQ(pixel(client, owner, 0, 31), plain);
  ASSERT_TRUE(pump_until([&] { return client.signals().size() == 1; }, 5000));
  EXPECT_EQ(client.signals()[0],
            "Update ('application://app.ostrelid.desktop.desktop', "
            "{'count': <int64 3>, 'count-visible': <true>})");

  tray->mark_unread(0, true);  // the badge setting off, or all read
  EXPECT_EQ(printed(client.property(owner, kItemPath, item, "ToolTip")),
            "('', [], 'Ostrelid', '')");
  // The badge is gone without a trace, so each marking has to start from the unmarked picture and
  // not from the last one shown.
  EXPECT_EQ(pixel(client, owner, 23, 8), plain);
  ASSERT_TRUE(pump_until([&] { return client.signals().size() == 2; }, 5000));
  // At zero the launcher gets a signal as well, with the count hidden; without it the old number
  // would stay.
  EXPECT_EQ(client.signals()[1],
            "Update ('application://app.ostrelid.desktop.desktop', "
            "{'count': <int64 0>, 'count-visible': <false>})");

  // Without a window there is no launcher badge to set.
  tray->mark_unread(4, false);
  // Without a window the picture still gets its badge; only the launcher signal is left out.
  EXPECT_EQ(pixel(client, owner, 23, 8), red);
  // The condition never holds, so this spends the full 200 ms giving an unwanted signal time to
  // arrive.
  pump_until([] { return false; }, 200);
  EXPECT_EQ(client.signals().size(), 2u);
  g_object_unref(bus);
}

// A ttl above 0 makes the line a timed one, whose text must not appear in a notification.
chat::ChatLine line(chat::Kind kind, bool mine, std::string text, std::int64_t ttl = 0) {
  auto l = chat::ChatLine::make("id", mine, std::move(text), 1);
  l.kind = kind;
  l.ttl_sec = ttl;
  return l;
}

// The state that Notices asks about. The callbacks capture this and read the fields when called,
// so a test can change them between calls, but the World must stay in place and outlive the
// Notices.
struct World {
  bool window = false, focused = false;
  int shown = 0;
  settings::Settings settings;
  Surface surface() {
    return {[this] { return window; }, [this] { return focused; }, [this] { ++shown; },
            [this] { return settings; },
            [](const std::string& key) -> std::optional<std::string> {
              // Only "ana" has a name; for another key the title falls back to "New message".
              if (key == "ana") return "Ana";
              return std::nullopt;
            }};
  }
};

using Notes = std::vector<std::pair<std::string, std::string>>;

TEST_F(OnBus, NotificationsReachTheServer) {
  testing::TestDir dir;
  words::start(dir.path(), "en");
  // This server says that it reads markup, which is what makes the escaping at the end of the test
  // apply.
  e2e::NotificationDaemon daemon(desktop->env(), "body body-markup",
                                 desktop->root() + "/notify.log");
  ASSERT_TRUE(daemon.ready());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto notifier = std::make_shared<Notifier>(bus);
  World world;
  Notices notices(world.surface(), notifier);
  using chat::Kind;

  struct Row {
    const char* what;
    bool window, preview, lock;
    std::string key;
    std::vector<chat::ChatLine> lines;
    Notes want;
  };
  // Title and body are hidden separately. An unknown sender loses the title, a timed text loses
  // the body, and previews off or the app lock replace both. Only the newest line is announced, so
  // three lines give the one note "b". Own messages, call lines and timer changes give none.
  const std::vector<Row> rows = {
      {"window open", true, true, false, "ana", {line(Kind::kText, false, "hi")}, {}},
      {"text", false, true, false, "ana", {line(Kind::kText, false, "hi")}, {{"Ana", "hi"}}},
      {"timer text", false, true, false, "ana", {line(Kind::kText, false, "hi", 30)},
       {{"Ana", "New message"}}},
      {"stranger", false, true, false, "zed", {line(Kind::kText, false, "hi")},
       {{"New message", "hi"}}},
      {"photo", false, true, false, "ana", {line(Kind::kImage, false, "p")},
       {{"Ana", "📷 Photo"}}},
      {"file", false, true, false, "ana", {line(Kind::kFile, false, "f")}, {{"Ana", "📎 File"}}},
      {"location", false, true, false, "ana", {line(Kind::kLocation, false, "l")},
       {{"Ana", "📍 Location"}}},
      {"previews off", false, false, false, "ana", {line(Kind::kImage, false, "p")},
       {{"New message", "Tap to read"}}},
      {"app lock", false, true, true, "ana", {line(Kind::kText, false, "hi")},
       {{"New message", "Tap to read"}}},
      {"newest only", false, true, false, "ana",
       {line(Kind::kImage, false, "p"), line(Kind::kText, false, "a"),
        line(Kind::kText, false, "b")},
       {{"Ana", "b"}}},
      {"mine, call, timer", false, true, false, "ana",
       {line(Kind::kText, true, "x"), line(Kind::kCall, false, "Missed call"),
        line(Kind::kTimer, false, "")},
       {}},
  };
  for (const auto& row : rows) {
    // Earlier notes are dropped, so each row is compared with its own alone.
    daemon.clear();
    world.window = row.window;
    world.settings.message_preview = row.preview;
    world.settings.app_lock = row.lock;
    notices.announce(row.key, row.lines, true);
    EXPECT_EQ(daemon.notes(), row.want) << row.what;
  }
  daemon.clear();
  world.window = false;
  // The same message that gave a note above gives none here, because the last argument is false.
  notices.announce("ana", std::vector{line(Kind::kText, false, "hi")}, false);
  EXPECT_EQ(daemon.notes(), Notes{}) << "no news";

  // Missed calls: only a visible and focused window holds them back.
  struct Missed {
    bool window, focused, lock;
    const char* text;
    Notes want;
  };
  // The text decides first: all three variants beginning with "Missed call" count, "Call ended"
  // does not. A window that is open but not focused does not hold the note back, and the app lock
  // takes the name out of the body.
  const std::vector<Missed> missed = {
      {true, true, false, "Missed call", {}},
      {true, false, false, "Missed call", {{"Missed call", "Missed call from Ana"}}},
      {false, false, false, "Missed call while busy", {{"Missed call", "Missed call from Ana"}}},
      {false, false, true, "Missed call (silenced)", {{"Missed call", "Missed call"}}},
      {false, false, false, "Call ended", {}},
  };
  for (const auto& row : missed) {
    daemon.clear();
    world.window = row.window;
    world.focused = row.focused;
    world.settings.app_lock = row.lock;
    notices.missed("ana", line(Kind::kCall, false, row.text));
    EXPECT_EQ(daemon.notes(), row.want) << row.text << " " << row.window << row.focused;
  }

  // Ringing brings the window back only when there is none.
  daemon.clear();
  world.window = true;
  notices.ringing();
  EXPECT_EQ(world.shown, 0);
  world.window = false;
  notices.ringing();
  EXPECT_EQ(world.shown, 1);
  // Two calls leave a single note, so ringing with the window open sent none.
  EXPECT_EQ(daemon.notes(), (Notes{{"Incoming call", "Tap to answer"}}));

  // A server that reads markup gets the peer's text escaped.
  daemon.clear();
  // With the lock on, the body would be "Tap to read" and the escaping would go untested; previews
  // are still on from the last row of the first table.
  world.settings.app_lock = false;
  const std::string hostile = R"(<b>bold</b> <img src="file:///etc/x.png"/> & more)";
  notices.announce("ana", std::vector{line(Kind::kText, false, hostile)}, true);
  // Each character is escaped once: < becomes &lt; and the ampersand this brings in is not escaped
  // again, while the one before "more" becomes &amp;.
  EXPECT_EQ(daemon.notes(),
            (Notes{{"Ana",
                    "&lt;b&gt;bold&lt;/b&gt; &lt;img src=&quot;file:///etc/x.png&quot;/&gt; "
                    "&amp; more"}}));
  g_object_unref(bus);
}

TEST_F(OnBus, PlainServerGetsThePlainBody) {
  e2e::NotificationDaemon daemon(desktop->env(), "body", desktop->root() + "/plain.log");
  ASSERT_TRUE(daemon.ready());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A new Notifier, so nothing learnt about another server's abilities can carry over.
  Notifier notifier(bus);
  const std::string hostile = R"(<b>bold</b> <img src="x.png"/> & more)";
  EXPECT_TRUE(notifier.show({"t", hostile}));
  // A server without markup would show the entities as they are, so the text has to arrive
  // unchanged.
  EXPECT_EQ(daemon.notes(), (Notes{{"t", hostile}}));
  g_object_unref(bus);
}

// A server that reads markup but will not say so, by an error or by
// answering past the wait, still gets the peer's text escaped.
TEST_F(OnBus, UnknownServerGetsTheEscapedBody) {
  const std::string hostile = R"(<a href="https://x.test">go</a> <img src="file:///etc/x.png"/>)";
  // Comparing with escape_markup itself is enough here; its exact output is spelled out in
  // NotificationsReachTheServer.
  const std::string escaped = escape_markup(hostile);
  // The code is Python that the mock server runs in place of its own GetCapabilities.
  struct Row {
    const char* what;
    const char* code;
  };
  // The first row answers with an error. The second sleeps 6 seconds and then does name
  // body-markup, which must come too late to be used, so the wait has to stay shorter than that.
  const Row rows[] = {
      {"error", "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.Failed')"},
      {"late", "time.sleep(6)\nret = ['body', 'body-markup']"},
  };
  for (const auto& row : rows) {
    // Each row has its own log, so the second daemon does not read the notes of the first.
    e2e::NotificationDaemon daemon(desktop->env(), "body body-markup",
                                   desktop->root() + "/unknown-" + row.what + ".log");
    ASSERT_TRUE(daemon.ready()) << row.what;
    ASSERT_TRUE(daemon.answer("GetCapabilities", "", "as", row.code)) << row.what;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    Notifier notifier(bus);
    // Not learning the abilities is no reason to drop the note: show still has to succeed.
    EXPECT_TRUE(notifier.show({"t", hostile})) << row.what;
    EXPECT_EQ(daemon.notes(), (Notes{{"t", escaped}})) << row.what;
    g_object_unref(bus);
  }
}

}  // namespace
}  // namespace ostrelid::background
