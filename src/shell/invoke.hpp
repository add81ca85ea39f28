#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace trovik::shell {

// Answers one page call. Usable from any thread, once: the answer is posted to the
// main thread, where it resolves or rejects the page's Promise.
class InvokeResponder {
 public:
  virtual ~InvokeResponder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  // Rejects with the error value; the program's own errors are plain texts.
  virtual void reject(nlohmann::json error) = 0;
};

// One page call that passed the capability check.
struct InvokeCall {
  std::string command;
  nlohmann::json args;  // always a JSON object
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<InvokeResponder> responder;
};

// The handler of the program's own page commands: answers whether it took the call.
// A call it does not take is rejected with command_not_found_text.
using CommandHandler = std::function<bool(std::shared_ptr<AppHandle>, InvokeCall&)>;

// The shell's own rejection texts for calls it cannot carry out.
inline std::string command_not_found_text(const std::string& command) {
  return "command " + command + " not found";
}

inline std::string invalid_args_text(const std::string& command, const std::string& key,
                                     const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace trovik::shell
