/*
 * Turns shortcut texts into GTK keys and a MenuSpec into a GTK menu bar. build_menu_bar gives each
 * item other than a separator a heap-allocated ItemAction that wraps one of the two callbacks. The
 * "activate" signal, raised by a click or a shortcut, runs it through on_item_activate, and
 * free_action deletes it together with the signal connection.
 */
#include "shell/menu_bar.hpp"

#include <memory>
#include <vector>

namespace trovik::shell {

namespace {

struct ItemAction {
  std::function<void()> run;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  static_cast<ItemAction*>(data)->run();
}

void free_action(gpointer data, GClosure*) {
  delete static_cast<ItemAction*>(data);
}

struct Predefined {
  const char* label;
  const char* accelerator;
};

Predefined predefined_of(MenuItemSpec::Kind kind) {
  switch (kind) {
    case MenuItemSpec::Kind::Cut:
      return {"Cu_t", "CmdOrCtrl+X"};
    case MenuItemSpec::Kind::Copy:
      return {"_Copy", "CmdOrCtrl+C"};
    case MenuItemSpec::Kind::Paste:
      return {"_Paste", "CmdOrCtrl+V"};
    // Stands for SelectAll: build_menu_bar handles separators and custom items before it calls
    // this.
    default:
      return {"Select _All", "CmdOrCtrl+A"};
  }
}

// Keeps empty pieces, so the result has at least one element and parts.back() is valid. "Ctrl+"
// gives "Ctrl" and an empty last part, which parse_accelerator refuses.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find('+', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  auto parts = split_plus(text);
  Accelerator accel;
  // The parts before the last are modifiers: "CmdOrCtrl+Shift+Z" collects the control and shift
  // masks here and leaves "Z" as the key.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto part = parts[i];
    int mask = accel.modifiers;
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      mask |= GDK_CONTROL_MASK;
    } else if (part == "Shift") {
      mask |= GDK_SHIFT_MASK;
    } else if (part == "Alt") {
      mask |= GDK_MOD1_MASK;
    } else if (part == "Super") {
      mask |= GDK_SUPER_MASK;
    } else {
      return std::nullopt;
    }
    accel.modifiers = GdkModifierType(mask);
  }
  std::string key(parts.back());
  if (key.empty()) {
    return std::nullopt;
  }
  // A single byte is taken as a character, so "," works as it stands; a longer text is looked up
  // as a GDK key name, such as "F5".
  guint keyval = key.size() == 1 ? gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]))
                                 : gdk_keyval_from_name(key.c_str());
  // GDK sets the 0x01000000 bit on a keyval made directly from a code point that has no keysym of
  // its own; such keys are refused.
  if (keyval == 0 || keyval == GDK_KEY_VoidSymbol || (keyval & 0x01000000) != 0) {
    return std::nullopt;
  }
  // Letter case carries no meaning: "Ctrl+Z" and "Ctrl+z" give the same result, and Shift counts
  // only as a modifier.
  accel.key = gdk_keyval_to_lower(keyval);
  return accel;
}

GtkWidget* build_menu_bar(const MenuSpec& menu, GtkAccelGroup* accel_group,
                          std::function<void(const std::string&)> on_custom,
                          std::function<void(MenuItemSpec::Kind)> on_predefined) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(submenu.text.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel_group);
    for (const auto& spec : submenu.items) {
      if (spec.kind == MenuItemSpec::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      std::string label = spec.text;
      std::string shortcut = spec.accelerator;
      auto action = std::make_unique<ItemAction>();
      if (spec.kind == MenuItemSpec::Kind::Custom) {
        // The callback and the id are copied, so the action does not depend on `menu` outliving
        // this call.
        action->run = [on_custom, id = spec.id] { on_custom(id); };
      } else {
        auto predefined = predefined_of(spec.kind);
        label = predefined.label;
        shortcut = predefined.accelerator;
        action->run = [on_predefined, kind = spec.kind] { on_predefined(kind); };
      }
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
      gtk_widget_set_sensitive(item, spec.enabled);
      // An item whose shortcut is empty or does not parse is still added, just without a key.
      if (auto accel = parse_accelerator(shortcut)) {
        gtk_widget_add_accelerator(item, "activate", accel_group, accel->key, accel->modifiers,
                                   GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), action.release(),
                            free_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_widget_set_sensitive(top, submenu.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace trovik::shell
