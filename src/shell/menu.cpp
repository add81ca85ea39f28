/*
 * Makes custom menu entries and checks a menu's shortcuts with the parser that build_menu_bar
 * uses, stopping at the first bad one.
 */
#include "shell/menu.hpp"

#include <utility>

#include "shell/menu_bar.hpp"

namespace trovik::shell {

MenuItemSpec MenuItemSpec::custom(std::string id, std::string text, std::string accelerator) {
  return {Kind::Custom, std::move(id), std::move(text), std::move(accelerator), true};
}

std::optional<std::string> validate_menu(const MenuSpec& menu) {
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      // Predefined items are skipped: build_menu_bar takes their shortcuts from predefined_of.
      if (item.kind == MenuItemSpec::Kind::Custom && !item.accelerator.empty() &&
          !parse_accelerator(item.accelerator)) {
        return "invalid menu shortcut \"" + item.accelerator + "\" for item " + item.id;
      }
    }
  }
  return std::nullopt;
}

}  // namespace trovik::shell
