#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "shell/menu.hpp"

namespace trovik::shell {

// The GTK side of the application menu: shortcuts as GTK keys, and one window's menu bar.

// A shortcut in the form "CmdOrCtrl+Shift+Z" (CmdOrCtrl, Ctrl, Control, Shift, Alt,
// Super joined by "+", then one key) as a GTK key and modifiers; nothing when a part is
// not understood.
struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

// Builds the menu bar of one window. `on_custom` gets the id of a custom item the user
// picks; `on_predefined` the kind of a predefined item.
GtkWidget* build_menu_bar(const MenuSpec& menu, GtkAccelGroup* accel_group,
                          std::function<void(const std::string&)> on_custom,
                          std::function<void(MenuItemSpec::Kind)> on_predefined);

}  // namespace trovik::shell
