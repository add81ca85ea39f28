/*
 * Feeds made-up click events to the opener page script in a bare JavaScript engine and checks
 * which ones it turns into `open_url` calls. click() builds a link and an event as JavaScript
 * objects, dispatches the event to the listeners the script registered, and returns the cancelled
 * state with the recorded calls. A table test runs many clicks through one loaded page, and a
 * second test looks at the functions the script adds to the desktop object.
 */
#include <gtest/gtest.h>

#include "page_script.hpp"

namespace trovik::shell {
namespace {

using testing::PageScript;

// Clicks a link (or a span inside one) and reports whether the page's navigation was
// cancelled and which open_url calls were made.
nlohmann::json click(PageScript& page, const nlohmann::json& link, const nlohmann::json& event) {
  // Both JSON arguments are pasted in as object literals and override the defaults, so a row names
  // only what differs from a plain left click on an empty link. The record is emptied first
  // because the page is reused between clicks. The event path starts with a SPAN, so the script
  // has to look further along it to find the link.
  return page.eval(
      "(() => { calls.length = 0;"
      "  const link = Object.assign({ tagName: 'A', href: '', target: '' }, " +
      link.dump() +
      ");"
      "  const inner = { tagName: 'SPAN' };"
      "  const e = Object.assign({ button: 0, ctrlKey: false, shiftKey: false,"
      "    metaKey: false, altKey: false, defaultPrevented: false,"
      "    composedPath: () => [inner, link, { tagName: 'BODY' }],"
      "    preventDefault() { this.defaultPrevented = true; } }, " +
      event.dump() +
      ");"
      "  window.dispatch('click', e);"
      "  return { prevented: e.defaultPrevented, calls }; })()");
}

TEST(OpenerPageScript, TakesOverNewWindowAndModifiedClicksOnWebMailAndPhoneLinks) {
  // Loaded once for the whole table: each further load into the same page would register the click
  // listener again, and one click would then record several calls.
  PageScript page;
  page.load("opener.js");
  struct Case {
    nlohmann::json link;
    nlohmann::json event;
    bool taken;
  };
  // A taken row needs a new-window target or Ctrl or Shift, plus a scheme among http, https,
  // mailto and tel. `_BLANK` shows that the target is compared without regard to case, and the
  // Ctrl+Alt row that one excluded key outweighs an accepted one.
  const Case cases[] = {
      {{{"href", "https://example.com/x"}, {"target", "_blank"}}, {}, true},
      {{{"href", "http://example.com/"}, {"target", "_BLANK"}}, {}, true},
      {{{"href", "https://example.com/"}}, {{"ctrlKey", true}}, true},
      {{{"href", "https://example.com/"}}, {{"shiftKey", true}}, true},
      {{{"href", "mailto:a@example.com"}, {"target", "_blank"}}, {}, true},
      {{{"href", "tel:+4912345"}}, {{"ctrlKey", true}}, true},
      // A plain click stays the page's own navigation.
      {{{"href", "https://example.com/"}}, {}, false},
      {{{"href", "https://example.com/"}, {"target", "_self"}}, {}, false},
      // Other buttons and the Meta and Alt keys.
      {{{"href", "https://example.com/"}, {"target", "_blank"}}, {{"button", 1}}, false},
      {{{"href", "https://example.com/"}, {"target", "_blank"}}, {{"button", 2}}, false},
      {{{"href", "https://example.com/"}, {"target", "_blank"}}, {{"metaKey", true}}, false},
      {{{"href", "https://example.com/"}}, {{"ctrlKey", true}, {"altKey", true}}, false},
      // Other schemes, and a link without a target URL.
      {{{"href", "file:///etc/passwd"}, {"target", "_blank"}}, {}, false},
      {{{"href", "ftp://example.com/"}}, {{"ctrlKey", true}}, false},
      {{{"href", "javascript:void(0)"}, {"target", "_blank"}}, {}, false},
      {{{"target", "_blank"}}, {}, false},
      // A click that the page cancelled.
      {{{"href", "https://example.com/"}, {"target", "_blank"}},
       {{"defaultPrevented", true}},
       false},
      // Not a link at all.
      {{{"tagName", "DIV"}, {"href", "https://example.com/"}, {"target", "_blank"}}, {}, false},
  };
  for (const auto& c : cases) {
    // An empty brace list in the table is JSON null.
    const auto event = c.event.is_null() ? nlohmann::json::object() : c.event;
    const auto result = click(page, c.link, event);
    // An event can arrive already cancelled, and then it still reads as prevented although the
    // script did nothing. Rows that are not taken are therefore compared with their starting
    // state: true for the `defaultPrevented` row, false for the others.
    const bool was_cancelled = event.value("defaultPrevented", false);
    if (c.taken) {
      EXPECT_EQ(result["prevented"], true) << c.link << c.event;
      EXPECT_EQ(result["calls"],
                nlohmann::json::parse(R"([{"command":"plugin:opener|open_url","args":{"url":)" +
                                      c.link["href"].dump() + "}}]"))
          << c.link << c.event;
    } else {
      EXPECT_EQ(result["prevented"], was_cancelled) << c.link << c.event << result;
      EXPECT_EQ(result["calls"], nlohmann::json::array()) << c.link << c.event << result;
    }
  }
}

TEST(OpenerPageScript, AddsTheFamilyOnlyWhereTheDesktopObjectExists) {
  PageScript page;
  // Has to come before the load, since the script decides while it runs whether to install
  // anything. Afterwards neither a global `opener` nor a click listener may exist.
  page.eval("delete window.__DESKTOP__;");
  page.load("opener.js");
  EXPECT_EQ(page.eval("typeof window.opener + ' ' + (listeners.click || []).length"),
            "undefined 0");

  PageScript with_desktop;
  with_desktop.load("opener.js");
  // The engine returns the value of the last expression, here the `calls` array. The second
  // argument of openUrl must arrive as `with`, and the argument of revealItemInDir as `path`.
  EXPECT_EQ(with_desktop.eval("window.__DESKTOP__.opener.openUrl('https://a', 'firefox');"
                              "window.__DESKTOP__.opener.revealItemInDir('/tmp/x');"
                              "calls"),
            nlohmann::json::parse(R"([
              {"command":"plugin:opener|open_url","args":{"url":"https://a","with":"firefox"}},
              {"command":"plugin:opener|reveal_item_in_dir","args":{"path":"/tmp/x"}}])"));
}

}  // namespace
}  // namespace trovik::shell
