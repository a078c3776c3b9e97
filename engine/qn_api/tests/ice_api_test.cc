// The ICE functions of the C interface: settings before and after
// gathering, candidate lines, the checks' preconditions, and a call over an
// ICE handle that has selected nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ice/testing/coturn.h"
#include "engine/qn_api/qn_api.h"

namespace {

// A negative result becomes text such as "(error -1)". The comparison then fails with the code in
// its message, and the buffer, which has no initial value, is not read.
std::string read(int32_t (*fn)(const qn_ice*, char*, int32_t), const qn_ice* ice) {
  char buffer[256];
  const int32_t n = fn(ice, buffer, sizeof buffer);
  return n >= 0 ? std::string(buffer) : "(error " + std::to_string(n) + ")";
}

// Frees the ICE handle at the end of the test's scope, also when a failed ASSERT returns early.
struct Handle {
  qn_ice* ice = nullptr;
  Handle() { EXPECT_EQ(qn_ice_new(&ice), QN_OK); }
  ~Handle() { qn_ice_free(ice); }
};

TEST(IceApi, ProxySettingsAreChecked) {
  Handle h;
  // The expected results fit a port taken by its low 16 bits: 0x10000 leaves 0 and is refused like
  // a plain 0, while 0x11F90 leaves 0x1F90, which is 8080, and is accepted. Kind 0 needs neither
  // host nor port.
  struct Case {
    int32_t kind;
    const char* host;
    uint32_t port;
    qn_status expected;
  } cases[] = {
      {1, "", 8080, QN_ERR_INVALID_ARGUMENT},
      {1, "proxy", 0, QN_ERR_INVALID_ARGUMENT},
      {1, "proxy", 0x10000, QN_ERR_INVALID_ARGUMENT},
      {3, "proxy", 8080, QN_ERR_INVALID_ARGUMENT},
      {-1, "proxy", 8080, QN_ERR_INVALID_ARGUMENT},
      {1, nullptr, 8080, QN_ERR_INVALID_ARGUMENT},
      {1, "proxy", 0x11F90, QN_OK},
      {2, "proxy", 1080, QN_OK},
      {0, nullptr, 0, QN_OK},
  };
  for (const Case& c : cases) {
    // The null host is replaced because adding a null char pointer to a std::string is undefined.
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.host ? c.host : "(null)"));
    EXPECT_EQ(qn_ice_set_proxy(h.ice, c.kind, c.host, c.port, nullptr, nullptr), c.expected);
  }
  EXPECT_EQ(qn_ice_set_proxy(nullptr, 0, nullptr, 0, nullptr, nullptr), QN_ERR_INVALID_ARGUMENT);
}

TEST(IceApi, NullArgumentsAndTheStateBeforeGathering) {
  EXPECT_EQ(qn_ice_new(nullptr), QN_ERR_INVALID_ARGUMENT);
  qn_ice_free(nullptr);
  EXPECT_EQ(qn_ice_connected(nullptr), 0);
  EXPECT_EQ(qn_ice_check(nullptr, 0), QN_ERR_INVALID_ARGUMENT);
  Handle h;
  // The checks need a gathering first. After one they answer 0 instead, even without the peer's
  // password, as the gathering test shows.
  EXPECT_EQ(qn_ice_check(h.ice, 0), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_connected(h.ice), 0);
  EXPECT_EQ(read(&qn_ice_selected, h.ice), "not connected");
  // An empty string here also means that the call succeeded, since read would turn a negative
  // result into "(error ...)".
  EXPECT_EQ(read(&qn_ice_local_ufrag, h.ice), "");
  EXPECT_EQ(qn_ice_candidate_count(h.ice), 0);
  EXPECT_EQ(qn_ice_candidate_at(h.ice, 0, nullptr, 0), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_ice_set_turn_credentials(h.ice, "u", nullptr), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_ice_set_remote_credentials(h.ice, nullptr, "p"), QN_ERR_INVALID_ARGUMENT);
  // A list that names no server is valid, whether it is null, empty or holds just a comment.
  EXPECT_EQ(qn_ice_set_servers(h.ice, nullptr), QN_OK);
  EXPECT_EQ(qn_ice_set_servers(h.ice, ""), QN_OK);
  EXPECT_EQ(qn_ice_set_servers(h.ice, "# only a comment\n"), QN_OK);
  EXPECT_EQ(qn_ice_add_remote_candidate(h.ice, "not a candidate"), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_ice_add_remote_candidate(h.ice, nullptr), QN_ERR_INVALID_ARGUMENT);
  // The priority is the ICE formula for a host candidate: 126 * 2^24 + 65535 * 2^8 + 255 =
  // 2130706431. The line is added twice because a duplicate must be accepted and not reported as
  // an error.
  const char* line = "1 1 UDP 2130706431 198.18.0.20 5000 typ host";
  EXPECT_EQ(qn_ice_add_remote_candidate(h.ice, line), QN_OK);
  EXPECT_EQ(qn_ice_add_remote_candidate(h.ice, line), QN_OK);

  // A real identity is passed so that the two refusals below come from the ICE argument: first a
  // handle that has selected nothing, then no handle.
  qn_identity* id = nullptr;
  ASSERT_EQ(qn_identity_generate(1024, &id), QN_OK);
  qn_call* call = reinterpret_cast<qn_call*>(&h);  // must be set to null
  EXPECT_EQ(qn_call_over_ice(id, h.ice, 1, nullptr, &call), QN_ERR_STATE);
  EXPECT_EQ(call, nullptr);
  EXPECT_EQ(qn_call_over_ice(id, nullptr, 1, nullptr, &call), QN_ERR_INVALID_ARGUMENT);
  qn_identity_free(id);
}

// The user pointer must be the vector given at registration. push_back makes a string of its own,
// so the line need not outlive the callback.
void record(void* user, const char* line) {
  static_cast<std::vector<std::string>*>(user)->push_back(line);
}

TEST(IceApi, GatheringOnceThenSettingsAreClosed) {
  // Declared before the handle, so the server is destroyed after it.
  qn::ice::testing::Coturn turn;
  ASSERT_TRUE(turn.start()) << turn.log();
  Handle h;
  const std::string port = std::to_string(turn.port());
  // No host address in this namespace: the first gathering finds nothing.
  EXPECT_EQ(qn_ice_gather(h.ice, 500), QN_ERR_NETWORK);
  // The failed gathering has not closed the settings: both server lists are still accepted, and
  // the second replaces the first. The extended form separates URL, user and password with tabs.
  EXPECT_EQ(qn_ice_set_servers(h.ice, ("stun:127.0.0.1:" + port).c_str()), QN_OK);
  EXPECT_EQ(
      qn_ice_set_servers_ex(h.ice, ("turn:127.0.0.1:" + port + "\t" + qn::ice::testing::kTurnUser +
                                    "\t" + qn::ice::testing::kTurnPassword)
                                       .c_str()),
      QN_OK);
  std::vector<std::string> told;
  ASSERT_EQ(qn_ice_set_candidate_callback(h.ice, &record, &told), QN_OK);
  // A budget far above the relay's two round trips: the 500 ms kept from the
  // first gathering was too tight for a loaded machine. Gathering ends as
  // soon as every server has answered.
  ASSERT_EQ(qn_ice_gather(h.ice, 10000), QN_OK);
  // The relay, and the mapped address its allocation reported (the STUN
  // server went with the first list).
  ASSERT_EQ(qn_ice_candidate_count(h.ice), 2);
  ASSERT_EQ(told.size(), 2u);
  char line[256];
  // The callback must have reported the same lines in the same order as the index: told[0] is
  // candidate 0, the relay, and told[1] is candidate 1, the mapped address.
  for (int32_t i = 0; i < 2; ++i) {
    ASSERT_GT(qn_ice_candidate_at(h.ice, i, line, sizeof line), 0);
    EXPECT_EQ(told[static_cast<std::size_t>(i)], line);
  }
  EXPECT_NE(told[0].find(" typ relay"), std::string::npos);
  EXPECT_NE(told[1].find(" typ srflx"), std::string::npos);
  EXPECT_EQ(qn_ice_candidate_at(h.ice, 2, line, sizeof line), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_ice_candidate_at(h.ice, -1, line, sizeof line), QN_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(read(&qn_ice_local_ufrag, h.ice).empty());
  const std::string password = read(&qn_ice_local_password, h.ice);
  EXPECT_FALSE(password.empty());
  EXPECT_LE(password.size(), 24u);

  // After a successful gathering a second one is refused, and so are the settings, even with
  // harmless values such as proxy kind 0, which the proxy test shows accepted on a new handle.
  EXPECT_EQ(qn_ice_gather(h.ice, 0), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_servers(h.ice, "stun:127.0.0.1:1"), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_servers_ex(h.ice, ""), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_turn_credentials(h.ice, "u", "p"), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_proxy(h.ice, 0, nullptr, 0, nullptr, nullptr), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_controlling(h.ice, 1), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_relay_only(h.ice, 1), QN_ERR_STATE);
  EXPECT_EQ(qn_ice_set_candidate_callback(h.ice, &record, &told), QN_ERR_STATE);
  // Removing the callback stays possible although setting one is refused. It matters here because
  // told is declared after h and so is destroyed first; the handle must not keep a pointer to it.
  EXPECT_EQ(qn_ice_set_candidate_callback(h.ice, nullptr, nullptr), QN_OK);
  // Before the peer's password the checks send nothing and select nothing.
  EXPECT_EQ(qn_ice_check(h.ice, 0), 0);
  // The peer's credentials are still accepted after gathering, unlike the TURN ones above.
  EXPECT_EQ(qn_ice_set_remote_credentials(h.ice, "peer", "peerpassword0123456789ab"), QN_OK);
}

}  // namespace
