/*
 * Checks that embedded assets come back whole under their listed paths, that a script decoded in
 * advance matches one decoded on request, and that the security policy string is exact. The asset
 * table supplies the paths and sizes against which the lookups are compared.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "desktop/app_context.h"
#include "desktop/assets.h"

namespace ostrelid {
namespace {

TEST(Assets, ServesTheEmbeddedInterface) {
  const auto index = assets::find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->content.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_FALSE(assets::find("/missing.js"));
  // Dot segments do not lead back to the index page.
  EXPECT_FALSE(assets::find("/../index.html"));
  std::size_t scripts = 0;
  for (const auto& asset : assets::table()) {
    const auto file = assets::find(asset.path);
    ASSERT_TRUE(file) << asset.path;
    EXPECT_EQ(file->content.size(), asset.size);
    if (asset.path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(scripts, 1u);
  // One quote, the 7 characters of sha256-, 44 of base64 for 32 bytes, and a closing quote make
  // 53.
  EXPECT_EQ(assets::script_digest().size(), 53u);
  EXPECT_EQ(assets::mime_type("/assets/inter-latin.woff2"), "font/woff2");
  EXPECT_EQ(assets::mime_type("/assets/style.css"), "text/css");
}

// The copy decoded ahead goes to the first request only; the next one
// decodes its own, and both are whole.
TEST(Assets, TheScriptDecodedAheadIsServedWholeOnce) {
  std::string_view script;
  std::size_t size = 0;
  for (const auto& asset : assets::table()) {
    // Keeps path and size together; the size is the measure of a whole copy below.
    if (asset.path.ends_with(".js")) std::tie(script, size) = std::pair(asset.path, asset.size);
  }
  ASSERT_FALSE(script.empty());
  assets::decode_script_ahead();
  const auto first = assets::find(script);
  const auto second = assets::find(script);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->mime, "text/javascript");
  EXPECT_EQ(first->content.size(), size);
  EXPECT_EQ(first->content, second->content);
}

TEST(Assets, PolicyConnectsToTheBridgeOnly) {
  EXPECT_EQ(app::security_policy("'sha256-abc'"),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "connect-src ostrelid-ipc://localhost; media-src 'self' blob:; "
            "script-src 'self' 'sha256-abc'");
}

}  // namespace
}  // namespace ostrelid
