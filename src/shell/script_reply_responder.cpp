/*
 * Sends the first answer to a page call and drops later ones. The two outcomes and the
 * destructor's fallback all go through answer(), and the WebKit reply is used only in the closure
 * it posts.
 */
#include "shell/script_reply_responder.hpp"

#include <utility>

#include "shell/events.hpp"
#include "shell/main_thread.hpp"

namespace trovik::shell {

ScriptReplyResponder::ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context,
                                           std::string command)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      command_(std::move(command)) {}

ScriptReplyResponder::~ScriptReplyResponder() {
  answer({{"ok", false}, {"error", "command " + command_ + " gave no answer"}});
}

void ScriptReplyResponder::resolve(nlohmann::json value) {
  answer({{"ok", true}, {"value", std::move(value)}});
}

void ScriptReplyResponder::reject(nlohmann::json error) {
  answer({{"ok", false}, {"error", std::move(error)}});
}

void ScriptReplyResponder::answer(const nlohmann::json& envelope) {
  // The atomic exchange lets one caller through even when two threads answer at once, so the
  // references are released once.
  if (answered_.exchange(true)) {
    return;
  }
  std::string text = script_json(envelope);
  // Captures the raw pointers, not `this`, which may be gone by then; the constructor's references
  // keep them alive until the closure drops them.
  post_to_main([reply = reply_, context = context_, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

}  // namespace trovik::shell
