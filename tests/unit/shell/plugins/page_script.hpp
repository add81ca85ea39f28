#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

namespace trovik::testing {

// A bare JavaScript engine with just enough of a page around a page API script: a
// window whose listeners the test can call, a __DESKTOP__ object that records every
// invoke, and a URL parser that knows schemes only.
class PageScript {
 public:
  PageScript() : context_(jsc_context_new()) {
    eval(R"JS(
      var window = globalThis;
      var console = { log() {}, error() {} };
      var calls = [];
      var listeners = {};
      window.addEventListener = (type, fn) => { (listeners[type] = listeners[type] || []).push(fn); };
      window.dispatch = (type, event) => { for (const fn of listeners[type] || []) fn(event); };
      class URL {
        constructor(text) {
          const m = /^([A-Za-z][A-Za-z0-9+.-]*:)/.exec(String(text));
          if (!m) throw new TypeError("Invalid URL");
          this.protocol = m[1].toLowerCase();
          this.href = String(text);
        }
      }
      window.__DESKTOP__ = {
        invoke(command, args) { calls.push({ command, args }); return Promise.resolve(null); },
        event: { listen() { return Promise.resolve(() => {}); } },
      };
    )JS");
  }
  ~PageScript() { g_object_unref(context_); }
  PageScript(const PageScript&) = delete;
  PageScript& operator=(const PageScript&) = delete;

  // Runs one of the page API scripts of the source tree.
  void load(const std::string& name) {
    std::ifstream file(std::string(TROVIK_SOURCE_DIR) + "/src/shell/page_api/" + name);
    std::stringstream text;
    text << file.rdbuf();
    eval(text.str());
  }

  // The value of `code` as JSON, or {"exception": text} when it throws.
  nlohmann::json eval(const std::string& code) {
    jsc_context_clear_exception(context_);
    JSCValue* value =
        jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    nlohmann::json result;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      result = {{"exception", jsc_exception_get_message(exception)}};
    } else if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      result = nlohmann::json::parse(json != nullptr ? json : "null", nullptr, false);
      g_free(json);
    }
    g_object_unref(value);
    return result;
  }

 private:
  JSCContext* context_;
};

}  // namespace trovik::testing
