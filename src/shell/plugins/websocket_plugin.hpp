#pragma once

#include <memory>
#include <string>

#include "shell/plugin.hpp"

namespace trovik::shell {

// The page's WebSocket client, the "websocket" family, on Boost.Beast (ws and wss,
// the system's trusted certificates for wss):
// - `connect` {url, headers?: [[name, value]...], channel?} opens the connection and
//   answers its id; everything the peer sends then goes to the page, in order, as the
//   event "websocket://<channel>" ("websocket://<id>" without a channel) with payloads
//   {type: "Text", data: text}, {type: "Binary" | "Ping" | "Pong", data: [bytes]} and
//   finally {type: "Close", data: {code, reason} or null}. A page that listens on its
//   channel before it connects misses nothing.
// - `send` {id, message} sends one message of the same shapes ("Close" starts the
//   closing handshake) and answers once it is written.
class WebSocketPlugin : public Plugin {
 public:
  WebSocketPlugin();
  ~WebSocketPlugin() override;

  std::string_view family() const override { return "websocket"; }
  bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trovik::shell
