#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace trovik::shell {

// One entry of a submenu: an item of the program's own (which sends a menu event with
// its id), a separator, or one of the shell's predefined clipboard items, which the
// shell carries out on the window's web view by itself.
struct MenuItemSpec {
  enum class Kind { Custom, Separator, Cut, Copy, Paste, SelectAll };
  Kind kind = Kind::Custom;
  std::string id;
  std::string text;
  std::string accelerator;  // such as "CmdOrCtrl+Shift+Z"; empty for none
  bool enabled = true;

  static MenuItemSpec custom(std::string id, std::string text, std::string accelerator);
  static MenuItemSpec separator() { return {Kind::Separator, {}, {}, {}, true}; }
  static MenuItemSpec predefined(Kind kind) { return {kind, {}, {}, {}, true}; }
};

struct SubmenuSpec {
  std::string text;
  bool enabled = true;
  std::vector<MenuItemSpec> items;
};

// The application-wide menu; every window created after it is set shows it as its
// menu bar.
struct MenuSpec {
  std::vector<SubmenuSpec> submenus;
};

struct MenuEvent {
  std::string id;
};

// A shortcut in the form "CmdOrCtrl+Shift+Z" (CmdOrCtrl, Ctrl, Control, Shift, Alt,
// Super joined by "+", then one key) as a GTK key and modifiers; nothing when a part is
// not understood.
struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

// Checks every shortcut of the menu; the error text names the first bad one.
std::optional<std::string> validate_menu(const MenuSpec& menu);

// Builds the menu bar of one window. `on_custom` gets the id of a custom item the user
// picks; `on_predefined` the kind of a predefined item.
GtkWidget* build_menu_bar(const MenuSpec& menu, GtkAccelGroup* accel_group,
                          std::function<void(const std::string&)> on_custom,
                          std::function<void(MenuItemSpec::Kind)> on_predefined);

}  // namespace trovik::shell
