/*
 * Runs whole TURN conversations over links that the caller supplies and returns the collected
 * failures as text. A scenario gets its clients from allocated, which wraps the link in a Tap,
 * opens a TurnClient on it with the test credential and allocates a relay address. Pings then go
 * through relay_ping, and the Tap's counters show what framing and which error answers crossed the
 * link. A Report gathers failures line by line, so a scenario can go on after a check that later
 * steps do not depend on.
 */
#include "engine/ice/testing/turn_scenarios.h"

#include <chrono>
#include <thread>
#include <tuple>

#include "engine/ice/stun.h"
#include "engine/ice/testing/coturn.h"

namespace qn::ice::testing {
namespace {

constexpr int kTries = 30;
constexpr std::int32_t kWaitMs = 100;

// Failures of a scenario, collected as they come.
struct Report {
  std::string text;
  // Returns ok unchanged, so a caller can record a failure and branch on it in one expression.
  bool check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
    return ok;
  }
  // Adapts helpers that return an empty string on success, such as relay_ping, to check.
  bool none(const std::string& problem, const std::string& what) {
    return check(problem.empty(), what + ": " + problem);
  }
};

// allocated opens a client over a new link and allocates; null (with the
// reason in report) on failure.
std::unique_ptr<TurnClient> allocated(const LinkMaker& link, Report& report, Tap** tap = nullptr) {
  std::string error;
  auto inner = link(error);
  if (!report.check(inner != nullptr, "no link: " + error)) return nullptr;
  auto tapped = std::make_unique<Tap>(std::move(inner));
  // The pointer is borrowed: the Tap moves into the client below, so it may be used only while
  // that client lives.
  if (tap != nullptr) *tap = tapped.get();
  auto client = std::make_unique<TurnClient>();
  if (!report.check(client->open(std::move(tapped), test_config(), error), "open: " + error) ||
      !report.check(client->allocate(3000, error), "allocate: " + error)) {
    return nullptr;
  }
  return client;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// quiet lets client take in what its server says for ms; nothing may come
// from the partner's relay, which sends nothing here (a stranger on
// loopback may, see relay_ping).
bool quiet(TurnClient& client, const TurnClient& partner, Report& report) {
  std::uint8_t buf[2048];
  net::AddressBytes peer;
  // The deadline is fixed up front and the remaining time is worked out again for each read, so
  // datagrams that keep coming cannot stretch the half second.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A result of 0 is a timeout and leaves peer without meaning, which is why n is tested before
    // peer is compared. Reading is also what lets the client process answers to its unwaited
    // requests.
    const int n = client.recv_from(peer, buf, sizeof buf, static_cast<std::int32_t>(left.count()));
    if (!report.check(n >= 0, "the link failed") ||
        !report.check(n == 0 || !(peer == partner.relayed()), "a datagram out of nowhere")) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Tap::send(const std::uint8_t* bytes, std::size_t length) {
  if (length > 0 && bytes[0] >= 0x40) ++channel_data_sent;
  return inner_->send(bytes, length);
}

int Tap::recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) {
  const int n = inner_->recv(buffer, capacity, timeout_ms);
  if (n > 0 && buffer[0] >= 0x40) ++channel_data_received;
  StunReader message;
  int code = 0;
  std::string reason;
  // ChannelData is kept away from the STUN parser by its first byte. The message is only looked
  // at: buffer and n go on to the client unchanged, so it still reacts to the 438 itself.
  if (n > 0 && buffer[0] < 0x40 &&
      StunReader::parse(buffer, static_cast<std::size_t>(n), message) &&
      message.error_code(code, reason) && code == 438) {
    ++stale_nonce_answers;
  }
  return n;
}

std::string relay_ping(TurnClient& from, TurnClient& to, const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t buf[2048];
  // Permissions go by address alone, so on loopback a datagram of another
  // test sent to a port our relay now holds comes through: skipped, noted.
  std::string strangers;
  for (int i = 0; i < kTries; ++i) {
    if (!from.send_to(to.relayed(), bytes, text.size())) return "send_to refused the datagram";
    net::AddressBytes peer;
    const int n = to.recv_from(peer, buf, sizeof buf, kWaitMs);
    if (n < 0) return "the receiving link failed";
    if (n == 0) continue;
    if (!(peer == from.relayed())) {
      // A stranger's datagram uses up one of the thirty tries, so steady foreign traffic cannot
      // keep the loop running for ever.
      strangers += " " + peer.to_string();
      continue;
    }
    if (std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)) != text) {
      return "the datagram arrived changed";
    }
    return "";
  }
  return "'" + text + "' never arrived" +
         (strangers.empty() ? "" : "; datagrams came from" + strangers);
}

std::string exchange_both_ways(TurnClient& a, Tap& a_tap, TurnClient& b, Tap& b_tap) {
  a.request_permission(b.relayed());
  b.request_permission(a.relayed());
  for (const auto& [from, to, text] :
       {std::tuple{&a, &b, "a to b by indication"}, std::tuple{&b, &a, "b to a by indication"}}) {
    const std::string problem = relay_ping(*from, *to, text);
    if (!problem.empty()) return problem;
  }
  // Both counters must still be zero here, which shows that the two pings above travelled inside
  // STUN indications.
  if (a_tap.channel_data_sent + b_tap.channel_data_sent != 0) return "ChannelData before binds";
  std::string error;
  if (!a.bind_channel(b.relayed(), 1500, error)) return "a's channel bind: " + error;
  if (!b.bind_channel(a.relayed(), 1500, error)) return "b's channel bind: " + error;
  for (const auto& [from, to, text] :
       {std::tuple{&a, &b, "a to b on a channel"}, std::tuple{&b, &a, "b to a on a channel"}}) {
    const std::string problem = relay_ping(*from, *to, text);
    if (!problem.empty()) return problem;
  }
  // Each Tap must have seen ChannelData in both directions, because each client sent one ping and
  // received one after the binds.
  if (a_tap.channel_data_sent == 0 || b_tap.channel_data_sent == 0 ||
      a_tap.channel_data_received == 0 || b_tap.channel_data_received == 0) {
    return "the channel datagrams did not travel as ChannelData";
  }
  return "";
}

TurnClient::Config test_config() {
  TurnClient::Config config;
  config.username = kTurnUser;
  config.password = kTurnPassword;
  return config;
}

std::string scenario_talk(const LinkMaker& link) {
  Report report;
  Tap *a_tap = nullptr, *b_tap = nullptr;
  auto a = allocated(link, report, &a_tap);
  auto b = allocated(link, report, &b_tap);
  // Both allocations are attempted before this test, so the report can name the failures of both.
  if (!a || !b) return report.text;
  report.check(a->realm() == kTurnRealm, "realm " + a->realm());
  report.check(a->relayed().to_string().rfind("127.0.0.1:", 0) == 0,
               "relayed " + a->relayed().to_string());
  report.check(a->mapped().family == 4, "mapped " + a->mapped().to_string());
  // 600 s is the default TURN lifetime, so this needs a server that was not told to use another
  // one.
  report.check(a->granted() == 600, "granted " + std::to_string(a->granted()));
  report.none(exchange_both_ways(*a, *a_tap, *b, *b_tap), "exchange");
  // Channels are bound inside exchange_both_ways, so this must follow it. 0x4000 is the lowest
  // channel number TURN allows.
  report.check(!a->channels().empty() && a->channels().front().channel == 0x4000,
               "the first channel is not 0x4000");
  return report.text;
}

std::string scenario_refresh(const LinkMaker& link) {
  Report report;
  auto a = allocated(link, report);
  auto b = allocated(link, report);
  auto lapsing = allocated(link, report);
  if (!a || !b || !lapsing) return report.text;
  // The timing below rests on this 2 s lifetime, so a server with other settings is reported here.
  report.check(a->granted() == 2, "granted " + std::to_string(a->granted()));
  a->request_permission(b->relayed());
  b->request_permission(a->relayed());
  a->request_permission(lapsing->relayed());
  lapsing->request_permission(a->relayed());
  // Both relays must work at the start. Otherwise the silence of lapsing at the end would prove
  // nothing.
  if (!report.none(relay_ping(*a, *b, "before"), "a to b") ||
      !report.none(relay_ping(*a, *lapsing, "before"), "a to lapsing")) {
    return report.text;
  }
  // Seven rounds of 500 ms take 3.5 s, well past the 2 s lifetime, with a refresh for a and b in
  // each round. lapsing gets none, so its allocation runs out meanwhile.
  for (int i = 0; i < 7; ++i) {
    a->request_refresh();
    b->request_refresh();
    sleep_ms(500);
  }
  report.none(relay_ping(*a, *b, "after"), "a to b after refreshes");
  // Failure is the wanted result here. With nothing arriving, relay_ping uses up its thirty waits,
  // so this line takes about 3 s.
  report.check(!relay_ping(*a, *lapsing, "after").empty(), "an unrefreshed allocation lived on");
  return report.text;
}

std::string scenario_stale_nonce(const LinkMaker& link) {
  Report report;
  Tap *a_tap = nullptr, *b_tap = nullptr;
  auto a = allocated(link, report, &a_tap);
  auto b = allocated(link, report, &b_tap);
  if (!a || !b) return report.text;
  std::string error;
  // The server judges a nonce's age on a coarse wall clock, so each step
  // waits in rounds until a 438 came. A server that never answers 438 leaves
  // nothing to check here (the scripted relay covers that reaction).
  bool server_aged = true;
  // Repeats step until the Tap has counted a new 438, then tells whether the client's nonce
  // changed. A step that fails ends it with false. Six rounds without a 438 clear server_aged and
  // return true, so a server that keeps its nonce is not reported as a client failure.
  const auto renewed = [&](TurnClient& client, Tap& tap, int first_wait_ms, const auto& step) {
    const std::string before = client.nonce();
    // The counter is cumulative, so the value from before the step is what a new 438 is measured
    // against.
    const int answers_before = tap.stale_nonce_answers;
    for (int round = 0; round < 6; ++round) {
      sleep_ms(round == 0 ? first_wait_ms : 2100);
      if (!step()) return false;
      if (tap.stale_nonce_answers > answers_before) return client.nonce() != before;
    }
    server_aged = false;
    return true;
  };
  // A waited request meets 438, takes the new nonce and goes again.
  report.check(renewed(*a, *a_tap, 2100,
                       [&] {
                         return report.check(a->bind_channel(b->relayed(), 3000, error),
                                             "bind after 438: " + error);
                       }),
               "the waited request kept the stale nonce");
  // An unwaited refresh meets 438 too; recv_from takes its nonce in.
  report.check(renewed(*a, *a_tap, 2100,
                       [&] {
                         // request_refresh does not wait for the answer, so quiet has to read the
                         // link before the nonce can change.
                         a->request_refresh();
                         return quiet(*a, *b, report);
                       }),
               "the refresh's 438 left the nonce");
  // b's nonce has gone stale as well: its first permission meets 438, the
  // second goes out with the nonce that answer brought.
  report.check(renewed(*b, *b_tap, 0,
                       [&] {
                         // No first wait is needed, since b's nonce aged while the two steps on a
                         // ran.
                         b->request_permission(a->relayed());
                         return quiet(*b, *a, report);
                       }),
               "the permission's 438 left the nonce");
  b->request_permission(a->relayed());
  report.none(relay_ping(*a, *b, "fresh nonce"), "a to b with fresh nonces");
  // A real failure takes precedence: the special text is returned only when nothing else went
  // wrong.
  if (report.text.empty() && !server_aged) return kServerKeptItsNonce;
  return report.text;
}

std::string scenario_wrong_password(const LinkMaker& link) {
  std::string error;
  auto inner = link(error);
  if (!inner) return "no link: " + error;
  // The client is opened by hand because allocated uses the correct credential and treats a failed
  // allocation as an error.
  TurnClient client;
  TurnClient::Config config = test_config();
  config.password = "not the password";
  if (!client.open(std::move(inner), config, error)) return "open: " + error;
  if (client.allocate(3000, error)) return "allocated with a wrong password";
  const std::string want = "the relay rejected the credential (401 Unauthorized)";
  // The whole text is compared, so a timeout or another refusal does not pass for a rejected
  // credential.
  return error == want ? "" : "error " + error;
}

}  // namespace qn::ice::testing
