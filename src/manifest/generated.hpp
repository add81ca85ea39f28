#pragma once

// The constants that the build step turns the manifest data, dist/, icons/ and the page
// API scripts into. Defined in generated sources (target trovik_manifest_generated);
// every value here is fixed when the program is built.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace trovik::manifest::generated {

// One grant of one page command. A grant without `url_pattern` admits the program's own
// page origin; one with a pattern admits remote pages whose URL matches it.
struct GrantRow {
  std::optional<std::string_view> url_pattern;
  std::span<const std::string_view> window_patterns;
  std::span<const std::string_view> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct CommandRow {
  std::string_view identifier;
  std::span<const GrantRow> grants;
};

// A scope's entries, each the `url` of one {"url": ...} entry.
struct ScopeRow {
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

struct CommandScopeRow {
  std::uint64_t id;
  ScopeRow scope;
};

struct GlobalScopeRow {
  std::string_view family;
  ScopeRow scope;
};

struct CapabilityRows {
  std::span<const CommandRow> grants;
  std::span<const CommandRow> denied;
  std::span<const CommandScopeRow> command_scopes;
  std::span<const GlobalScopeRow> global_scopes;
  bool app_commands_checked;
};

extern const CapabilityRows CAPABILITIES;

// One file of the frontend folder: its path ("/" and its name) and its bytes as one
// Brotli stream.
struct AssetRow {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

extern const std::span<const AssetRow> ASSETS;

// Pixels of the default window icon: RGBA, 8 bits each, rows top to bottom.
struct IconRow {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width;
  std::uint32_t height;
};

extern const IconRow WINDOW_ICON;

// The page API scripts: core, then http, opener, process, updater, websocket.
inline constexpr std::size_t PAGE_API_SCRIPT_COUNT = 6;
extern const std::array<std::string_view, PAGE_API_SCRIPT_COUNT> PAGE_API_SCRIPTS;

struct ConfigRow {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view frontend_dist;
  std::string_view dev_url;
  std::span<const std::string_view> bundle_icons;
  bool page_api_global;
  std::optional<std::string_view> csp;
  bool freeze_prototype;
  bool csp_modification_disabled;
  bool gtk_app_id;
  std::span<const std::string_view> updater_endpoints;
  std::string_view updater_pubkey;
  std::string_view package_authors;
  std::string_view package_description;
  std::string_view package_name;
};

extern const ConfigRow CONFIG;

}  // namespace trovik::manifest::generated
