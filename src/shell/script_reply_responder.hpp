#pragma once

#include <atomic>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/invoke.hpp"

namespace trovik::shell {

// Answers one page call through WebKit's script message reply. The answer is an
// envelope that the core page API script turns into the Promise's outcome:
// {"ok":true,"value":...} or {"ok":false,"error":...}. It is posted to the main thread,
// where the reply is returned and let go. A call left unanswered is rejected with
// "command <name> gave no answer" when its last owner lets go.
class ScriptReplyResponder final : public InvokeResponder {
 public:
  // Takes its own references to `reply` and `context`; `command` names the call in the
  // no-answer text.
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context, std::string command);
  ~ScriptReplyResponder() override;

  void resolve(nlohmann::json value) override;
  void reject(nlohmann::json error) override;

 private:
  void answer(const nlohmann::json& envelope);

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace trovik::shell
