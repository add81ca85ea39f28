#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Checks every shortcut of the menu; the error text names the first bad one.
std::optional<std::string> validate_menu(const MenuSpec& menu);

}  // namespace trovik::shell
