/*
 * Runs the updater page script in a bare JavaScript context and follows its calls to the plugin. A
 * test first installs a fake desktop object, then loads the script, since the script extends
 * whatever object it finds. Results of promises are stored on `window` by one run() and read by
 * the next, because the callbacks have run by the time an evaluation returns. Values cross into
 * C++ as JSON text.
 */
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string page_script() {
  std::ifstream in(std::string(TROVIK_SOURCE_DIR) + "/src/shell/page_api/updater.js");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A bare JavaScript context standing in for a page: `window` and the Web Crypto call the
// script uses; promise jobs run when each evaluation returns.
class PageContext {
 public:
  // One machine for every context, kept for the whole run: tearing a JavaScriptCore
  // machine down trips the undefined-behaviour checker inside the library.
  PageContext() : context_(jsc_context_new_with_virtual_machine(machine())) {
    // Gives the same bytes on each run: 11, 48, 85 and so on, wrapping at 256, so index 7 yields
    // 270 & 255 = 14.
    run("var window = globalThis; var crypto = { getRandomValues(a) {"
        " for (let i = 0; i < a.length; i++) a[i] = (i * 37 + 11) & 255; return a; } };");
  }
  ~PageContext() { g_object_unref(context_); }

  // Only a string result is parsed, so a script that wants to return something wraps it in
  // JSON.stringify; other values give null. A thrown exception is reported as a test failure with
  // the script's text, but a rejected promise is not an exception and goes unnoticed here.
  json run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    JSCException* exception = jsc_context_get_exception(context_);
    // Copied before the exception is cleared, because the message belongs to the exception object.
    std::string error = exception ? jsc_exception_get_message(exception) : "";
    jsc_context_clear_exception(context_);
    json result = nullptr;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      result = json::parse(text);
      g_free(text);
    }
    g_object_unref(value);
    EXPECT_EQ(error, "") << script;
    return result;
  }

 private:
  static JSCVirtualMachine* machine() {
    static JSCVirtualMachine* machine = jsc_virtual_machine_new();
    return machine;
  }
  JSCContext* context_;
};

// window.__DESKTOP__ as the core script defines it, recording calls and listeners; a
// download call sends two events (one of another call) before it answers.
constexpr const char* FAKE_DESKTOP = R"JS(
window.__DESKTOP__ = {
  calls: [], listening: 0, heard: [],
  checkAnswer: null,
  invoke(command, args) {
    this.calls.push({ command, args });
    if (command === 'plugin:updater|check') return Promise.resolve(this.checkAnswer);
    for (const h of this.handlers) {
      h({ event: 'updater://download', payload: { eventId: 'other', event: 'Progress', data: {} } });
      h({ event: 'updater://download', payload: { eventId: args.eventId, event: 'Finished', data: {} } });
    }
    return Promise.resolve(null);
  },
  handlers: [],
  event: {
    listen(name, handler) {
      const desktop = window.__DESKTOP__;
      if (name !== 'updater://download') return Promise.reject('wrong event ' + name);
      desktop.handlers.push(handler);
      desktop.listening++;
      return Promise.resolve(() => {
        desktop.handlers = desktop.handlers.filter((h) => h !== handler);
        desktop.listening--;
      });
    },
  },
};
)JS";

TEST(UpdaterPageScript, DoesNothingWithoutThePageApi) {
  PageContext page;
  page.run(page_script());
  // The inner typeof yields the word "undefined", which stringify makes into a JSON string; the
  // script must not create the desktop object itself.
  EXPECT_EQ(page.run("JSON.stringify(typeof window.__DESKTOP__)"), "undefined");
}

TEST(UpdaterPageScript, ChecksAndInstallsThroughThePluginCommands) {
  PageContext page;
  page.run(FAKE_DESKTOP);
  page.run(page_script());

  // `checkAnswer` is still null here, which stands for no update. Comparing with `===` below also
  // catches a callback that never ran, since `window.none` would then be undefined.
  page.run("window.__DESKTOP__.updater.check().then((u) => { window.none = u; });");
  EXPECT_EQ(page.run("JSON.stringify(window.none === null)"), true);

  // The fake sends its events from inside invoke(), so the script has to be listening before it
  // sends the download command or `heard` stays empty. `after` is taken between the download and
  // the install to see whether the listener is gone by then.
  page.run(R"JS(
    window.__DESKTOP__.checkAnswer = { rid: 7, currentVersion: '0.8.1', version: '1.0.0',
                                       date: null, body: 'notes', rawJson: {} };
    window.__DESKTOP__.updater.check().then(async (update) => {
      window.found = { version: update.version, available: update.available };
      await update.downloadAndInstall((e) => window.__DESKTOP__.heard.push(e));
      window.after = window.__DESKTOP__.listening;
      await update.install();
    });
  )JS");
  EXPECT_EQ(page.run("JSON.stringify(window.found)"),
            json({{"version", "1.0.0"}, {"available", true}}));
  // Of the two events sent, the one with the id "other" must be dropped. The one that matches is
  // handed on without its `eventId`.
  EXPECT_EQ(page.run("JSON.stringify(window.__DESKTOP__.heard)"),
            json::parse(R"([{"event": "Finished", "data": {}}])"));
  EXPECT_EQ(page.run("JSON.stringify(window.after)"), 0) << "the listener is removed";

  json calls = page.run("JSON.stringify(window.__DESKTOP__.calls)");
  // The four are the check that found nothing, the check that found version 1.0.0, the download
  // and the install. The `rid` of 7 from the second check has to come back in both later commands.
  ASSERT_EQ(calls.size(), 4u) << calls;
  EXPECT_EQ(calls[0]["command"], "plugin:updater|check");
  EXPECT_EQ(calls[2]["command"], "plugin:updater|download_and_install");
  EXPECT_EQ(calls[2]["args"]["rid"], 7);
  // Only the type is checked; that the id matches what the script filters by is shown by `heard`
  // above.
  EXPECT_TRUE(calls[2]["args"]["eventId"].is_string());
  EXPECT_EQ(calls[3], json({{"command", "plugin:updater|install"}, {"args", {{"rid", 7}}}}));
}

}  // namespace
