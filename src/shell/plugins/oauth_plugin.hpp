#pragma once

#include <memory>
#include <string>

#include "shell/plugin.hpp"

namespace trovik::shell {

// The OAuth redirect listener, the "oauth" family:
// - `start` {ports?: [port...]} listens on 127.0.0.1, on the first of the given ports
//   that is free or else on any free port, and answers the port;
// - the first HTTP request that arrives there goes to the page as the event "oauth://url"
//   with its full URL; the browser gets a short page saying it may be closed, and the
//   listener closes;
// - `cancel` {port} closes the listener on that port (nothing to do once it has closed).
class OAuthPlugin : public Plugin {
 public:
  OAuthPlugin();
  ~OAuthPlugin() override;

  std::string_view family() const override { return "oauth"; }
  bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trovik::shell
