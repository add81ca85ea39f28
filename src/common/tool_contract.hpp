#pragma once

// What this program relies on from the `trovik` command-line tool, kept in one place.
//
// Session runs: the tool reads its configuration (JSON text) from the file given after
// "-p"; after init, import and refresh it may have rewritten that file, and the file's
// text at exit is the configuration handed back to the page. Exit status 0 means
// success, any other end means failure. Its terminal output goes to the page as it is.
// Every argument is passed as a separate item, never through a shell.
//
// Version query: "--version" with empty input; on status 0 its standard output, with
// surrounding white space removed, is the version.
//
// Beta update: "update" "beta" with empty input; it replaces the installed tool
// without privileges; status 0 means success.
//
// Installed form: the release archive unpacks to a directory "trovik" whose "bin/trovik"
// is the executable; that directory becomes INSTALL_DIR and CLI_BIN_PATH links to
// INSTALL_DIR/bin/trovik.

#include <string_view>

namespace trovik::tool {

inline constexpr std::string_view CLI_BIN_PATH = "/usr/local/bin/trovik";
inline constexpr std::string_view INSTALL_DIR = "/usr/local/lib/trovik";
inline constexpr std::string_view PROGRAM_NAME = "trovik";

// Command words with rules of their own; any other word is passed on as it is.
inline constexpr std::string_view INIT = "init";
inline constexpr std::string_view IMPORT = "import";
inline constexpr std::string_view REFRESH = "refresh";

inline constexpr std::string_view CONFIG_FLAG = "-p";
inline constexpr std::string_view SKIP_BANNER_FLAG = "--skipBanner";
inline constexpr std::string_view INCLUDE_SENSITIVE_FLAG = "--includeSensitive";
inline constexpr std::string_view UPDATE_EXISTING_FLAG = "--updateExisting";

// The configuration file given after CONFIG_FLAG, and what `init` starts from.
inline constexpr std::string_view CONFIG_FILE_NAME = "trovik.jsonc";
inline constexpr std::string_view INIT_CONFIG_TEXT = "[]";

inline constexpr std::string_view VERSION_FLAG = "--version";
inline constexpr std::string_view UPDATE_WORD = "update";
inline constexpr std::string_view BETA_WORD = "beta";

}  // namespace trovik::tool
