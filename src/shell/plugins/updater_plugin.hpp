#pragma once

#include <memory>
#include <string_view>

#include "shell/plugin.hpp"
#include "updater/updater.hpp"

namespace trovik::shell {

// The "updater" command family of the page: check, download, install and
// download_and_install on the desktop updater. A check that finds an update answers its
// details with an id ("rid"), under which the later commands find it; an installed
// update is forgotten. Download progress reaches the page as "updater://download" events
// {"eventId", "event": "Started" | "Progress" | "Finished", "data"}, tagged with the
// eventId of the call.
class UpdaterPlugin : public Plugin {
 public:
  // The application's own updater.
  UpdaterPlugin();
  explicit UpdaterPlugin(updater::UpdaterConfig config);

  std::string_view family() const override { return "updater"; }
  bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override;

  struct Updates;  // the updates found and downloaded so far

 private:
  updater::UpdaterConfig config_;
  std::shared_ptr<Updates> updates_;
};

inline constexpr const char* UPDATER_DOWNLOAD_EVENT = "updater://download";

}  // namespace trovik::shell
