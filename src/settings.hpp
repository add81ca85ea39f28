#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace trovik {

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view STAGING_MODE_KEY = "staging_mode";
inline constexpr std::string_view WSL_DISTRO_KEY = "wsl_distro";

// The message of the orderly stop when the user has no data directory.
inline constexpr std::string_view NO_APP_DATA_DIR_MESSAGE = "no app data dir";

// "settings.json" in the application's data directory; empty when the user has none.
std::optional<std::filesystem::path> settings_path(const shell::AppHandle& app);

// The stored JSON value, whatever its type; the empty object when there is no data
// directory or the file is missing, unreadable, not UTF-8 or not exactly one JSON value.
nlohmann::json read_settings(const shell::AppHandle& app);

// Sets one key of the stored object (a stored value that is not an object is dropped)
// and writes the whole file again; an error text when that fails, the old file then
// being left as it was.
std::optional<std::string> write_setting(const shell::AppHandle& app, std::string_view key,
                                         nlohmann::json value);

// The page commands' bodies.
std::optional<std::string> get_wsl_distro(const shell::AppHandle& app);
std::optional<std::string> set_wsl_distro(const shell::AppHandle& app, std::string distro);
bool get_staging_mode(const shell::AppHandle& app);
std::optional<std::string> set_staging_mode(const shell::AppHandle& app, bool enabled);

}  // namespace trovik
