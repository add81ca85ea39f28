#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"

namespace trovik {

// The program's start-up: secret, port, shell configuration, manifest, event loop.
// Returns only after the shell's run has ended without error; start-up failures end
// the process with status 101.
void run();

// The set-up hook: Edit menu, splash window, splash timer, settings, the hidden main
// window with the page globals, then the local server. The first error met stops it.
std::optional<std::string> setup_app(shell::App& app, std::string script_secret,
                                     std::string server_secret, std::uint16_t server_port);

// The page globals of one launch (140 characters for a 32-character secret and a
// five-digit port).
std::string init_script(std::string_view secret, std::uint16_t server_port);

// The only origins whose documents receive init_script: the two dashboards and the
// local development server.
std::vector<std::string> page_global_origins();

// Shows and focuses the window of every finished load and closes the splash window.
void on_main_page_load(shell::Window& window, const shell::PageLoadEvent& event);

inline constexpr std::chrono::seconds SPLASH_TIMEOUT{20};

// Reveals the splash page's error paragraph if the splash window is still there.
inline constexpr std::string_view LOAD_ERROR_SCRIPT =
    "\n"
    "                        (function() {\n"
    "                            var el = document.getElementById('load-error');\n"
    "                            if (el) el.style.display = 'block';\n"
    "                        })();\n"
    "                    ";

// After SPLASH_TIMEOUT, reveals the splash page's error text if the splash
// window still exists.
boost::asio::awaitable<void> splash_timeout_task(std::shared_ptr<shell::AppHandle> app);

inline constexpr std::string_view UNDO_SCRIPT =
    "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,bubbles:"
    "true,cancelable:true});(document.activeElement||document.body).dispatchEvent(e);if(!e."
    "defaultPrevented)window.dispatchEvent(e);})();";

inline constexpr std::string_view REDO_SCRIPT =
    "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,shiftKey:"
    "true,bubbles:true,cancelable:true});(document.activeElement||document.body).dispatchEvent("
    "e);if(!e.defaultPrevented)window.dispatchEvent(e);})();";

// The application-wide menu: one "Edit" submenu with undo, redo, a separator and the
// shell's clipboard items.
shell::MenuSpec edit_menu();

// Replays undo or redo as a keydown in every web view's page; other ids do nothing.
void handle_menu_event(shell::App& app, const shell::MenuEvent& event);

}  // namespace trovik
