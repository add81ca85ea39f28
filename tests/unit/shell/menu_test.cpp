/*
 * Checks two pure text mappings of the shell: accelerator texts to a GDK key with its modifiers,
 * and asset request paths to lookup paths and content types. No window or display is opened, so
 * the tables show the whole contract.
 */
#include "shell/menu_bar.hpp"

#include <gtest/gtest.h>

#include "shell/asset_scheme.hpp"
#include "shell/menu.hpp"

namespace trovik::shell {
namespace {

TEST(Accelerator, ReadsModifiersAndKey) {
  struct Case {
    const char* text;
    guint key;
    int modifiers;
  };
  // The key is the lower-case keyval even for "Z". Shift shows only in the modifier mask, so the
  // first two rows differ in GDK_SHIFT_MASK alone.
  const Case cases[] = {
      {"CmdOrCtrl+Z", GDK_KEY_z, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Shift+Z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Ctrl+Alt+a", GDK_KEY_a, GDK_CONTROL_MASK | GDK_MOD1_MASK},
      {"F5", GDK_KEY_F5, 0},
  };
  for (const auto& c : cases) {
    auto accel = parse_accelerator(c.text);
    ASSERT_TRUE(accel) << c.text;
    EXPECT_EQ(accel->key, c.key) << c.text;
    EXPECT_EQ(static_cast<int>(accel->modifiers), c.modifiers) << c.text;
  }
  // In turn: no text, a modifier without a key, an unknown modifier, an unknown key name.
  for (const char* bad : {"", "CmdOrCtrl+", "Hyper+Z", "CmdOrCtrl+NoSuchKey"}) {
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
  }
  MenuSpec menu{{{"Edit", true, {MenuItemSpec::custom("x", "X", "Meta+Q")}}}};
  EXPECT_TRUE(validate_menu(menu));
}

TEST(AssetScheme, MapsRequestPathsAndContentTypes) {
  EXPECT_EQ(asset_path_for("/splashscreen.html"), "/splashscreen.html");
  EXPECT_EQ(asset_path_for("icon.png"), "/icon.png");
  // The result has a leading slash even when the request path is empty.
  EXPECT_EQ(asset_path_for(""), "/");
  EXPECT_EQ(content_type_for("/splashscreen.html"), "text/html");
  EXPECT_EQ(content_type_for("/icon.png"), "image/png");
  // The trailing slash leaves no file extension at the end, so the type falls back to plain bytes.
  EXPECT_EQ(content_type_for("/icon.png/"), "application/octet-stream");
}

}  // namespace
}  // namespace trovik::shell
