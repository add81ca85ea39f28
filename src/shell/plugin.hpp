#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/capabilities.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace trovik::shell {

// A plugin of the shell: one command family ("updater", "process", "oauth", "opener",
// "websocket", "http"), registered at start-up in a fixed order. Its page script, when
// it has one, is part of the manifest's page API scripts.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // The family name, the part between "plugin:" and "|" in its command identifiers.
  virtual std::string_view family() const = 0;

  // Called once, on the main thread, when the shell starts, before any window exists.
  // An error text stops start-up (exit status 101).
  virtual std::optional<std::string> start(std::shared_ptr<AppHandle> app) {
    (void)app;
    return std::nullopt;
  }

  // One admitted call of a command of this family. `command` is the part after "|";
  // `scope` is the URL scope that the capability table gives the call. Answer through
  // call.responder, at once or later from any thread. Return false for a command the
  // family does not have (the shell then rejects the call as not found).
  virtual bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
                      const manifest::UrlScope& scope) = 0;
};

}  // namespace trovik::shell
