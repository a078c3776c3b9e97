// Chat items made by an independent implementation (tests/fixtures/
// sealed_chat/gen.py, which also checked batches sealed here): the good
// ones pass the receiver's check with their sender and body, the spoiled
// ones are refused, in both sealings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/chat/messenger/receive.h"

namespace ostrelid::chat::receive {
namespace {

using qn::identity::Identity;

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(OSTRELID_FIXTURES) + "/sealed_chat/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(SealedChatInterop, ItemsMadeElsewhereAreJudgedAsTheirMakerSays) {
  const std::string hex = first_line(fixture("receiver.hex"));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto receiver = Identity::from_bytes(bytes);
  ASSERT_TRUE(receiver);
  const std::string sender = first_line(fixture("sender_uri.txt"));
  std::istringstream items(fixture("items.txt"));
  std::string line;
  int accepted = 0, refused = 0;
  while (std::getline(items, line)) {
    if (line.empty()) continue;
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    const std::string name = line.substr(0, tab1);
    const bool good = line.substr(tab1 + 1, tab2 - tab1 - 1) == "accept";
    SCOPED_TRACE(name);
    auto opened = receiver->open_sealed(line.substr(tab2 + 1));
    ASSERT_TRUE(opened);
    // The reader may refuse an item before the check does.
    auto message = signal::SignalMessage::decode(*opened);
    auto seen = message ? verified(*receiver, *message) : std::nullopt;
    EXPECT_EQ(seen.has_value(), good);
    if (seen) {
      EXPECT_EQ(seen->from, sender);
      EXPECT_EQ(seen->body, "made in python");
    }
    (good ? accepted : refused)++;
  }
  EXPECT_EQ(accepted, 6);
  EXPECT_EQ(refused, 14);
}

}  // namespace
}  // namespace ostrelid::chat::receive
