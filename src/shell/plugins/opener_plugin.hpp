#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/plugin.hpp"

namespace trovik::shell {

// What the opener asks of the desktop. Each call may block for a moment (D-Bus, starting
// a program) and returns an error text on failure.
class DesktopLauncher {
 public:
  virtual ~DesktopLauncher() = default;
  // Opens `uri` with the desktop's default application for it, or with the program
  // `with` when one is named.
  virtual std::optional<std::string> open_uri(const std::string& uri,
                                              const std::optional<std::string>& with) = 0;
  // Shows the file `file_uri` selected in the desktop's file manager.
  virtual std::optional<std::string> show_item(const std::string& file_uri) = 0;
};

// The desktop's own handlers: GIO's default application for a URI, and the file
// manager's org.freedesktop.FileManager1 ShowItems on the session bus.
std::shared_ptr<DesktopLauncher> gio_desktop_launcher();

// The "opener" family: `open_url` within the call's URL scope, `reveal_item_in_dir`.
class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<DesktopLauncher> launcher = gio_desktop_launcher());

  std::string_view family() const override { return "opener"; }
  bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override;

 private:
  std::shared_ptr<DesktopLauncher> launcher_;
};

}  // namespace trovik::shell
