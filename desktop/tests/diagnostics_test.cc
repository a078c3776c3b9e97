// The diagnostics report: its layout, the redaction of every address form,
// and the command that never starts the core stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/commands/router.h"
#include "desktop/commands/settings.h"
#include "desktop/diagnostics.h"
#include "desktop/tests/app_stub.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::diagnostics {
namespace {

const char* kHead =
    "Ostrelid diagnostics\n"
    "------------------\n"
    "App:      0.1.0\n"
    "OS:       linux x86_64\n"
    "\n"
    "Settings that change how calls go:\n";

TEST(Report, FreshInstall) {
  auto facts = facts_of(settings::Settings::defaults(), {}, std::nullopt);
  facts.app = "0.1.0";
  facts.os = "linux x86_64";
  EXPECT_EQ(report(facts), std::string(kHead) +
                               "  start at login: on (calls arrive with no window)\n"
                               "  always relay: off\n"
                               "  proxy: none\n"
                               "  microphone: default\n"
                               "  speaker: default\n"
                               "  camera: default\n"
                               "\n"
                               "Last crash: none recorded\n");
}

TEST(Report, TenNewestCallsAndTheCrashWithoutAddresses) {
  settings::Settings s;
  s.start_at_login = false;
  s.always_relay = true;
  s.proxy.kind = settings::ProxyKind::kSocks5;
  s.proxy.host = "192.0.2.9";
  s.proxy.port = 1080;
  s.microphone = "USB Mic DEV=00:1A:7D:DA:71:13";
  s.speaker = "HDA  Intel";
  std::vector<chat::store::CallRecord> calls;
  const chat::store::Direction kinds[] = {chat::store::Direction::kMissed,
                                          chat::store::Direction::kReceived,
                                          chat::store::Direction::kDialed};
  for (int k = 11; k >= 0; --k) {  // newest first
    chat::store::CallRecord r;
    r.peer = std::string(64, 'a');
    r.direction = kinds[k % 3];
    r.at_us = (1700000000LL + k * 60) * 1000000 + 999999;  // whole seconds, truncated
    r.duration = k;
    calls.push_back(r);
  }
  auto facts = facts_of(
      s, calls, "2025-03-07T09:05:02Z panicked at 'connect to 192.0.2.7:7000 failed'");
  facts.app = "0.1.0";
  facts.os = "linux x86_64";
  EXPECT_EQ(report(facts), std::string(kHead) +
                               "  start at login: OFF\n"
                               "  always relay: on\n"
                               "  proxy: set\n"
                               "  microphone: USB Mic DEV=[ip]\n"
                               "  speaker: HDA  Intel\n"
                               "  camera: default\n"
                               "\n"
                               "Recent calls:\n"
                               "  1700000660 DIALED 11 s\n"
                               "  1700000600 RECEIVED 10 s\n"
                               "  1700000540 MISSED 9 s\n"
                               "  1700000480 DIALED 8 s\n"
                               "  1700000420 RECEIVED 7 s\n"
                               "  1700000360 MISSED 6 s\n"
                               "  1700000300 DIALED 5 s\n"
                               "  1700000240 RECEIVED 4 s\n"
                               "  1700000180 MISSED 3 s\n"
                               "  1700000120 DIALED 2 s\n"
                               "\n"
                               "Last crash: 2025-03-07T09:05:02Z panicked at 'connect to [ip] "
                               "failed'\n");
}

TEST(Redact, Words) {
  const std::string fingerprint =
      "3f0a9c2b7d1e4f5a6b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c";
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      // identity codes
      {"qn://ABCD-EFGH-JKMN-PQRS", "[address]"},
      {"ABCDEFGHJKMNPQRS", "[address]"},
      {"abcdefghjkmnpqrs", "[address]"},  // lower case now too
      {"ABCDEFGHJKMNPQR", "ABCDEFGHJKMNPQR"},
      {"ABCDEFGHIKMNPQRS", "ABCDEFGHIKMNPQRS"},
      {"ABCDEFGHLKMNPQRS", "ABCDEFGHLKMNPQRS"},
      {"ABCDEFGHOKMNPQRS", "ABCDEFGHOKMNPQRS"},
      {"ABCDEFGHUKMNPQRS", "ABCDEFGHUKMNPQRS"},
      {fingerprint, "[address]"},
      {"peer=" + fingerprint + ",", "peer=[address],"},
      // IPv4
      {"192.168.1.20", "[ip]"},
      {"192.168.1.20:7000", "[ip]"},
      {"999.999.999.999", "[ip]"},
      {"(192.0.2.7:7000),", "([ip]),"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"192.168.1a.1", "192.168.1a.1"},
      {"0.1.0", "0.1.0"},
      // IPv6 and hardware addresses
      {"::1", "::1"},
      {"fe80::1ff:fe23:4567:890a", "[ip]"},
      {"00:1A:7D:DA:71:13", "[ip]"},
      {"[2001:db8::1]:7000", "[[ip]]:7000"},
      {"fe80::1%eth0", "[ip]"},
      {"::ffff:192.0.2.7", "[ip]"},
      {"2a01::5", "[ip]"},
      // inside longer words
      {"http://192.0.2.7:8080/x", "http://[ip]/x"},
      {"host=192.0.2.7", "host=[ip]"},
      {"DEV=00:1A:7D:DA:71:13", "DEV=[ip]"},
      {"00_1a_7d_da_71_13", "[ip]"},
      {"00-1A-7D-DA-71-13", "[ip]"},
      {"http://user:secret@host/x", "http://[credentials]@host/x"},
      {"https://me@192.0.2.7", "https://[credentials]@[ip]"},
      // glued to a scheme, a name, a dot or a hyphen
      {"turn:203.0.113.5:3478?transport=tcp", "turn:[ip]?transport=tcp"},
      {"stun:198.51.100.7", "stun:[ip]"},
      {"udp:2001:db8::1", "udp:[ip]"},
      {"tcp:[2001:db8::2]:443", "tcp:[[ip]]:443"},
      {"sink.192.168.1.20", "sink.[ip]"},
      {"ip10.0.0.1", "ip[ip]"},
      {"bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink", "bluez_sink.[ip].a2dp_sink"},
      {"bluez_card.aa_bb_cc_dd_ee_ff", "bluez_card.[ip]"},
      {"bluez_input.AA:BB:CC:DD:EE:FF.0", "bluez_input.[ip].0"},
      {"dev_00_1A_7D_DA_71_13_0", "dev_[ip]_0"},
      {"call-" + fingerprint, "call-[address]"},
      {"sink-" + fingerprint + "-sink", "sink-[address]-sink"},
      {"id" + fingerprint, "i[address]"},
      {"link-ABCD-EFGH-JKMN-PQRS", "link-[address]"},
      {"ABCDEFGHJKMNPQRS-sink", "[address]-sink"},
      {"user:pass@host", "[credentials]@host"},
      {"proxy=user:p@ss@192.0.2.7:3128", "proxy=[credentials]@[ip]"},
      {"(turn:name:secret@relay.test),", "([credentials]@relay.test),"},
      {"socks5://u:p@[2001:db8::5]:1080", "socks5://[credentials]@[[ip]]:1080"},
      // what stays
      {"x86_64", "x86_64"},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {"a2dp_sink", "a2dp_sink"},
      {"v1.2.3", "v1.2.3"},
      {"ana@example.test", "ana@example.test"},
      {"12:34:56", "12:34:56"},
      {"Settings:", "Settings:"},
      {"09:05:02", "09:05:02"},
      {"2025-03-07T09:05:02Z", "2025-03-07T09:05:02Z"},
      {"crash:", "crash:"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(redact_word(row.in), row.out) << row.in;
}

TEST(Redact, LinesKeepTheirSpacing) {
  EXPECT_EQ(redact("a  192.0.2.7   b\r\nc"), "a  [ip]   b\nc");
  EXPECT_EQ(redact("x\n\n"), "x\n\n");
  EXPECT_EQ(redact(""), "");
}

using testing::AppStub;

std::string command(AppStub& app) {
  std::string out;
  commands::dispatch_command(app, {"diagnostics_report", nlohmann::json::object()},
                             [&](commands::Answer a) { out = nlohmann::json::parse(a.json); });
  return out;
}

TEST(DiagnosticsCommand, WithoutAStackHasNoCalls) {
  testing::TestDir dir;
  AppStub app;
  app.dir = dir.path();
  std::ofstream(dir.path() + "/settings.json") << R"({"alwaysRelay": true})";
  app.registry.manage(std::make_shared<commands::SettingsState>(
      settings::SettingsStore::open_file(dir.path(), "app.ostrelid.test")));
  const std::string fresh = command(app);
  EXPECT_NE(fresh.find("  always relay: on\n"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("Recent calls:"), std::string::npos);
  EXPECT_NE(fresh.find("Last crash: none recorded\n"), std::string::npos);
  // A started stack's calls: desktop/core/tests/start_test.cc.
}

}  // namespace
}  // namespace ostrelid::diagnostics
