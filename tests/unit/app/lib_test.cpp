/*
 * Pins the page scripts and the Edit menu to exact text, lengths and order, so even a change of
 * white space in a script fails here. The tests share no state and compare results in memory,
 * without running a script or showing a menu.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include "trovik/build_config.hpp"

namespace trovik {
namespace {

TEST(PageGlobals, InitScriptHasTheExactForm) {
  std::string secret = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  std::string script = init_script(secret, 51052);
  EXPECT_EQ(
      script,
      "window.__IS_DESKTOP__=true;window.__DESKTOP_WS_SECRET__='AbCdEfGhIjKlMnOpQrStUvWxYz012345';"
      "window.__DESKTOP_WS_URL__='ws://localhost:51052';");
  // The 140 holds only for a 32-character secret and a five-digit port.
  EXPECT_EQ(script.size(), 140U);
  EXPECT_EQ(page_global_origins(),
            (std::vector<std::string>{std::string(build::DASHBOARD_URL),
                                      std::string(build::STAGING_DASHBOARD_URL),
                                      "http://localhost:3000"}));
}

TEST(PageScripts, HaveTheirExactLengthsAndShape) {
  EXPECT_EQ(LOAD_ERROR_SCRIPT.size(), 229U);
  EXPECT_EQ(LOAD_ERROR_SCRIPT.front(), '\n');
  // The script must end in a newline and exactly 20 spaces.
  EXPECT_EQ(LOAD_ERROR_SCRIPT.substr(LOAD_ERROR_SCRIPT.rfind('\n') + 1), std::string(20, ' '));
  EXPECT_EQ(UNDO_SCRIPT.size(), 220U);
  EXPECT_EQ(REDO_SCRIPT.size(), 234U);
  // Redo is undo with Shift added after the Meta modifier, and nothing else.
  std::string redo(UNDO_SCRIPT);
  // The 13 is the length of "metaKey:true,", so the 14 new characters land right behind it: 220 +
  // 14 = 234.
  redo.insert(redo.find("metaKey:true,") + 13, "shiftKey:true,");
  EXPECT_EQ(redo, REDO_SCRIPT);
  EXPECT_EQ(std::string(UNDO_SCRIPT).find('\n'), std::string::npos);
}

TEST(EditMenu, HasUndoRedoSeparatorAndClipboardItemsInOrder) {
  using Kind = shell::MenuItemSpec::Kind;
  auto menu = edit_menu();
  ASSERT_EQ(menu.submenus.size(), 1U);
  const auto& edit = menu.submenus[0];
  EXPECT_EQ(edit.text, "Edit");
  EXPECT_TRUE(edit.enabled);
  // Must stop the test on a mismatch, since a shorter list would be indexed past its end below.
  ASSERT_EQ(edit.items.size(), 7U);
  EXPECT_EQ(edit.items[0].id, "undo");
  EXPECT_EQ(edit.items[0].text, "Undo");
  EXPECT_EQ(edit.items[0].accelerator, "CmdOrCtrl+Z");
  EXPECT_EQ(edit.items[1].id, "redo");
  EXPECT_EQ(edit.items[1].text, "Redo");
  EXPECT_EQ(edit.items[1].accelerator, "CmdOrCtrl+Shift+Z");
  const Kind rest[] = {Kind::Separator, Kind::Cut, Kind::Copy, Kind::Paste, Kind::SelectAll};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(edit.items[i + 2].kind, rest[i]) << i;
  }
  EXPECT_FALSE(shell::validate_menu(menu));
}

}  // namespace
}  // namespace trovik
